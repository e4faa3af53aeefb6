#include "severthreadforqt.h"

#include <QFile>
#include <QTextCodec>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString workingCopy = QStringLiteral("morva.bin");
constexpr int readSize = 1024;
constexpr int backlog = 5;

QString failureText(const char *step)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(strerror(errno)));
}

bool isUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// A whole decimal number with blanks around it; nothing else (no sign).
std::optional<qint64> wholeNumber(const QByteArray &piece)
{
    const QByteArray digits = piece.trimmed();
    qint64 value = 0;
    const char *end = digits.constData() + digits.size();
    const auto [stop, error] = std::from_chars(digits.constData(), end, value);
    if (digits.isEmpty() || digits.front() == '-' || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace

std::unique_ptr<SeverThreadForQT> SeverThreadForQT::create(const QString &server_ip, int server_port,
                                                           const QString &peer_ip, QString *why)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(server_port));
    if (server_port < 0 || server_port > 65535
        || inet_pton(AF_INET, server_ip.toLatin1().constData(), &address.sin_addr) != 1) {
        *why = QStringLiteral("no usable PC address \"%1\" and port %2").arg(server_ip).arg(server_port);
        return nullptr;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        *why = failureText(fd < 0 ? "socket" : "bind");
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    const std::optional<qint64> length = count_bin_len();
    if (!length) {
        *why = QStringLiteral("%1 cannot be read").arg(workingCopy);
        ::close(fd);
        return nullptr;
    }
    // A peer address that does not parse matches no connection.
    return std::unique_ptr<SeverThreadForQT>(new SeverThreadForQT(fd, QHostAddress(peer_ip), *length));
}

SeverThreadForQT::SeverThreadForQT(int sockfd, const QHostAddress &peer, qint64 bin_len)
    : sockfd(sockfd)
    , peer(peer)
    , bin_len(bin_len)
{
}

SeverThreadForQT::~SeverThreadForQT()
{
    closeConnection();
    ::close(sockfd);
}

std::optional<qint64> SeverThreadForQT::count_bin_len()
{
    QFile file(workingCopy);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.size();
}

void SeverThreadForQT::run()
{
    ::listen(sockfd, backlog);
    for (;;) {
        if (acceptDevice() && serveConnection())
            return;
    }
}

bool SeverThreadForQT::acceptDevice()
{
    sockaddr_in from = {};
    socklen_t size = sizeof from;
    const int fd = ::accept4(sockfd, reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    closeConnection();
    connfd = fd;
    // Only the device being flashed may fetch the image or report a result.
    if (QHostAddress(reinterpret_cast<const sockaddr *>(&from)) != peer) {
        closeConnection();
        return false;
    }
    return true;
}

// True once a result POST has been handled: the flash is over.
bool SeverThreadForQT::serveConnection()
{
    char buffer[readSize];
    for (;;) {
        const ssize_t count = ::recv(connfd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        // The device closed its side: nothing more can come on this one.
        if (count == 0) {
            closeConnection();
            return false;
        }
        const QByteArray text = count > 0 ? QByteArray::fromRawData(buffer, int(count)) : QByteArray();
        const Outcome outcome = count < 0 || !isUtf8(text) ? Outcome::Failed : handle(text);
        if (outcome == Outcome::Failed) {
            emit ota_state_Thread(QStringLiteral("ERR\n\n0"));
            return false;
        }
        if (outcome == Outcome::Finished)
            return true;
    }
}

// Each read is one request; "GET" wins over "POST".
SeverThreadForQT::Outcome SeverThreadForQT::handle(const QByteArray &text)
{
    if (text.contains("GET"))
        return do_GET(text) ? Outcome::Continue : Outcome::Failed;
    if (text.contains("POST"))
        return do_POST(text);
    return Outcome::Continue;
}

void SeverThreadForQT::closeConnection()
{
    if (connfd >= 0)
        ::close(connfd);
    connfd = -1;
}

bool SeverThreadForQT::do_GET(const QByteArray &text)
{
    const std::optional<Range> range = get_range_bytes(text);
    if (!range)
        return false;
    QFile file(workingCopy);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Never more than the file holds after the start, whatever was asked;
    // a reversed range gets nothing.
    const qint64 available = qMax<qint64>(0, file.size() - range->start);
    const qint64 count = range->end < range->start ? 0
        : range->end - range->start < available ? range->end - range->start + 1 : available;
    QByteArray bytes;
    if (count > 0) {
        if (!file.seek(range->start))
            return false;
        bytes = file.read(count);
        if (bytes.size() != count)
            return false;
    }
    const QByteArray head = "HTTP/1.1 206 Partial Content\r\n"
                            "Content-type: application/octet-stream\r\n"
                            "Content-Length: " + QByteArray::number(bytes.size()) + "\r\n"
                            "Content-Range: bytes=" + QByteArray::number(range->start) + '-'
                            + QByteArray::number(range->end) + '/' + QByteArray::number(bin_len) + "\r\n"
                            "\r\n";
    ckeck_finsh(range->end);
    if (!my_send_head(head, !bytes.isEmpty()) || !sendAll(bytes, 0))
        return false;
    emit ota_state_Thread(QStringLiteral("get\n\n") + progressText(updata_get_rata(range->start) + 1));
    return true;
}

std::optional<SeverThreadForQT::Range> SeverThreadForQT::get_range_bytes(const QByteArray &text)
{
    const int found = text.indexOf("bytes");
    if (found < 0)
        return std::nullopt;
    // Skip "bytes" and the one character after it (normally "=").
    const int from = qMin(found + 6, text.size());
    int to = from;
    while (to < text.size() && text[to] != '\r' && text[to] != '\n')
        ++to;
    const QList<QByteArray> pieces = text.mid(from, to - from).split('-');
    if (pieces.size() != 2)
        return std::nullopt;
    const std::optional<qint64> start = wholeNumber(pieces[0]);
    const std::optional<qint64> end = wholeNumber(pieces[1]);
    if (!start || !end)
        return std::nullopt;
    return Range{*start, *end};
}

void SeverThreadForQT::ckeck_finsh(qint64 end)
{
    send_over_flg = end == bin_len - 1;
}

bool SeverThreadForQT::my_send_head(const QByteArray &head, bool bodyFollows)
{
    // A head that waits for its body leaves with it in one segment.
    return sendAll(head, bodyFollows ? MSG_MORE : 0);
}

bool SeverThreadForQT::sendAll(const QByteArray &bytes, int flags)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(connfd, bytes.constData() + sent, size_t(bytes.size() - sent), flags | MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        sent += count;
    }
    return true;
}

SeverThreadForQT::Outcome SeverThreadForQT::do_POST(const QByteArray &text)
{
    const nlohmann::json result = nlohmann::json::parse(find_post_json(text).toStdString(), nullptr, false);
    if (!result.is_object())
        return Outcome::Failed;
    const auto error = result.find("error");
    if (error == result.end() || !error->is_number())
        return Outcome::Finished;
    const double code = error->get<double>();
    if (code == 0) {
        if (!send_over_flg)
            return Outcome::Failed;
        emit ota_state_Thread(QStringLiteral("post\n\n") + (*send_over_flg ? '0' : '1'));
    } else if (code == 404 || code == 406 || code == 409 || code == 410) {
        emit ota_state_Thread(QStringLiteral("post\n\n%1").arg(int(code)));
    }
    return Outcome::Finished;
}

// From the first "{" to the first "}": a nested object does not survive.
QByteArray SeverThreadForQT::find_post_json(const QByteArray &text)
{
    const int open = text.indexOf('{');
    const int close = text.indexOf('}');
    if (open < 0 || close < 0)
        return QByteArray();
    return text.mid(open, qMax(0, close - open + 1));
}

double SeverThreadForQT::updata_get_rata(qint64 start) const
{
    return double(start) / double(bin_len) * 100;
}

QString SeverThreadForQT::progressText(double value)
{
    char text[400];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    QString written = QString::fromLatin1(text, error == std::errc() ? int(end - text) : 0);
    if (!written.contains(QLatin1Char('.')))
        written += QStringLiteral(".0");
    return written;
}
