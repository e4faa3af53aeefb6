#include "firmwarefetcher.h"

#include "httphead.h"

#include <QCryptographicHash>
#include <QTcpSocket>

#include <sys/socket.h>

namespace {

constexpr int stepTimeoutMs = 5000;
constexpr int retryDelayMs = 250;
constexpr int maxHeadBytes = 8192;

} // namespace

FirmwareFetcher::FirmwareFetcher(const Plan &plan, QObject *parent)
    : QObject(parent)
    , plan(plan)
{
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, [this] {
        if (stage == Stage::Downloading)
            report(resultDownloadFailed);
        else
            finish(false);
    });
}

void FirmwareFetcher::start()
{
    connectToServer();
}

void FirmwareFetcher::connectToServer()
{
    dropSocket();
    socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::connected, this, &FirmwareFetcher::onConnected);
    connect(socket, &QTcpSocket::readyRead, this, &FirmwareFetcher::onReadyRead);
    connect(socket, &QTcpSocket::errorOccurred, this, &FirmwareFetcher::onError);
    // The device talks from its own address, as a separate host would.
    if (!socket->bind(plan.localAddress)) {
        report(resultDownloadFailed);
        return;
    }
    socket->connectToHost(plan.url.host(), quint16(plan.url.port(80)));
    deadline.start(stepTimeoutMs);
}

void FirmwareFetcher::onConnected()
{
    if (stage == Stage::Downloading)
        requestNextRange();
    else
        sendReport();
}

void FirmwareFetcher::onError(QAbstractSocket::SocketError error)
{
    if (stage == Stage::Done)
        return;
    if (stage == Stage::Reporting) {
        // The server may close once it has the result; that is no failure.
        if (error != QAbstractSocket::RemoteHostClosedError)
            finish(false);
        return;
    }
    // A refused connection is not tried again: the server listens before the
    // device is told where to fetch, and a real device may not retry.
    dropSocket();
    report(resultDownloadFailed);
}

void FirmwareFetcher::requestNextRange()
{
    const qint64 first = image.size();
    // Once the total is known, the last range ends at the image's last byte:
    // the download server counts only such a download as complete.
    const qint64 last = total > 0 ? qMin(first + rangeSize, total) - 1 : first + rangeSize - 1;
    const QByteArray host = plan.url.host().toLatin1() + ':' + QByteArray::number(plan.url.port(80));
    buffer.clear();
    bodyBytes = -1;
    socket->write("GET " + plan.url.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\n"
                  "Host: " + host + "\r\n"
                  "Range: bytes=" + QByteArray::number(first) + '-' + QByteArray::number(last) + "\r\n"
                  "\r\n");
    deadline.start(stepTimeoutMs);
}

void FirmwareFetcher::onReadyRead()
{
    if (stage != Stage::Downloading) {
        socket->readAll();  // the server need not answer the result
        return;
    }
    buffer += socket->readAll();
    if (bodyBytes < 0) {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (buffer.size() > maxHeadBytes)
                report(resultDownloadFailed);
            return;
        }
        if (!parseHead(buffer.left(headEnd))) {
            report(resultDownloadFailed);
            return;
        }
        buffer.remove(0, headEnd + 4);
    }
    if (buffer.size() >= bodyBytes)
        takeRange();
}

bool FirmwareFetcher::parseHead(const QByteArray &text)
{
    const std::optional<HttpHead> head = HttpHead::parse(text);
    if (!head || head->startLine.size() < 2 || !head->startLine[0].startsWith("HTTP/1.")
        || head->startLine[1] != "206")
        return false;
    std::optional<qint64> first, last, length, all;
    for (const auto &[name, value] : head->fields) {
        if (name == "content-length" && !(length = HttpHead::wholeNumber(value)))
            return false;
        // "bytes a-b/total", also written "bytes=a-b/total"
        if (name == "content-range") {
            if (!value.startsWith("bytes") || value.size() < 6)
                return false;
            const QList<QByteArray> span = value.mid(6).split('/');
            const QList<QByteArray> ends = span.first().split('-');
            if (span.size() != 2 || ends.size() != 2)
                return false;
            first = HttpHead::wholeNumber(ends[0]);
            last = HttpHead::wholeNumber(ends[1]);
            all = HttpHead::wholeNumber(span[1]);
            if (!first || !last || !all)
                return false;
            total = *all;
        }
    }
    if (!length || !first || *first != image.size() || total > maxImageBytes)
        return false;
    const qint64 expected = qMax<qint64>(0, qMin(*last, total - 1) - *first + 1);
    if (*length != expected)
        return false;
    bodyBytes = *length;
    return true;
}

void FirmwareFetcher::takeRange()
{
    image += buffer.left(int(bodyBytes));
    buffer.remove(0, int(bodyBytes));
    bodyBytes = -1;
    if (image.size() >= total) {
        const QByteArray digest = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
        report(digest == plan.sha256 ? resultOk : resultDigestMismatch);
    } else if (plan.resetHalfway && !resetDone && image.size() * 2 >= total) {
        resetConnection();
    } else {
        requestNextRange();
    }
}

void FirmwareFetcher::resetConnection()
{
    // Linger 0 makes the close an RST, as a device losing power would.
    resetDone = true;
    const linger hard = {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    dropSocket();
    QTimer::singleShot(retryDelayMs, this, &FirmwareFetcher::connectToServer);
}

void FirmwareFetcher::report(int code)
{
    result = plan.forcedResult >= 0 ? plan.forcedResult : code;
    stage = Stage::Reporting;
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        sendReport();
    else
        connectToServer();
}

void FirmwareFetcher::sendReport()
{
    // Head and body in one write: the server reads a request in one go.
    const QByteArray body = "{\"error\": " + QByteArray::number(result) + '}';
    const QByteArray host = plan.url.host().toLatin1() + ':' + QByteArray::number(plan.url.port(80));
    socket->write("POST " + plan.url.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\n"
                  "Host: " + host + "\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
                  "\r\n" + body);
    // No reply is expected; give the bytes a moment to leave, then close.
    QTimer::singleShot(500, this, [this] { finish(socket && socket->bytesToWrite() == 0); });
}

void FirmwareFetcher::finish(bool delivered)
{
    if (stage == Stage::Done)
        return;
    stage = Stage::Done;
    deadline.stop();
    if (socket)
        socket->disconnectFromHost();
    emit finished(result, delivered);
}

void FirmwareFetcher::dropSocket()
{
    if (!socket)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    socket = nullptr;
}
