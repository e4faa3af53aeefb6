#include "http_api.h"

#include "jsonwriter.h"

#include <QDateTime>
#include <QLocale>
#include <QTextCodec>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString sendingMarker = QStringLiteral("正在发送");
const QString receivedMarker = QStringLiteral("接收到数据");

// The log as written to disk: the password of a Wi-Fi change never is.
nlohmann::ordered_json masked(const nlohmann::ordered_json &body)
{
    const auto data = body.find("data");
    if (data == body.end() || !data->is_object() || !data->contains("password"))
        return body;
    nlohmann::ordered_json copy = body;
    copy["data"]["password"] = "********";
    return copy;
}

// The locale's encoding, unless it cannot hold the two markers (Latin-1, for
// one): then UTF-8, rather than losing every marker entry. For ASCII text
// the two agree byte for byte.
QTextCodec *logCodec()
{
    QTextCodec *locale = QTextCodec::codecForLocale();
    if (locale->canEncode(sendingMarker) && locale->canEncode(receivedMarker))
        return locale;
    return QTextCodec::codecForName("UTF-8");
}

// A device's reply may hold any character: CR, LF and every other control
// character are written as escapes, so that a reply can never start a line
// of its own and pass for an entry. Everything else, a backslash included,
// stays as it is, so one-line JSON is logged byte for byte.
QString oneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('\r'))
            line += QLatin1String("\\r");
        else if (c == QLatin1Char('\n'))
            line += QLatin1String("\\n");
        else if (c.category() == QChar::Other_Control)
            line += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            line += c;
    }
    return line;
}

// Keeps the reply body; past the cap it ends the transfer, which then
// counts as no reply.
size_t keep(char *data, size_t size, size_t count, void *userdata)
{
    auto *received = static_cast<QByteArray *>(userdata);
    const size_t length = size * count;
    if (size_t(received->size()) + length > size_t(Http_API::maxReplyBytes))
        return 0;
    received->append(data, int(length));
    return length;
}

} // namespace

PostResult Http_API::postRequest(const QString &url, const nlohmann::ordered_json &body)
{
    send_text = QString::fromStdString(writeJson(body));
    write_log(sendingMarker);
    write_log(QString::fromStdString(writeJson(masked(body))));

    const std::optional<QByteArray> reply = exchange(url, send_text.toLatin1());
    if (!reply)
        return {};
    // All of it: a NUL byte must not cut the reply short.
    send_response = QString::fromUtf8(reply->constData(), reply->size());
    write_log(receivedMarker);
    write_log(send_response);
    return {true, send_response};
}

// One POST, bounded as a whole (connect, send, receive) by the time-out.
// Any reply counts, whatever its HTTP status.
std::optional<QByteArray> Http_API::exchange(const QString &url, const QByteArray &body)
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *curl = initialised == CURLE_OK ? curl_easy_init() : nullptr;
    if (!curl)
        return std::nullopt;
    // No header of our own: even the library's default content type is
    // left out.
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type:");
    const QByteArray target = url.toUtf8();
    QByteArray received;
    curl_easy_setopt(curl, CURLOPT_URL, target.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); // devices are on the LAN, whatever the environment says
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timeoutMs));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (result != CURLE_OK)
        return std::nullopt;
    return received;
}

void Http_API::write_log(const QString &text)
{
    const QString line = QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                         + oneLine(text) + QStringLiteral("\r\n");
    QTextCodec *codec = logCodec();
    if (!codec->canEncode(line))
        return;
    const QByteArray bytes = codec->fromUnicode(line);

    // One write() on a file opened for appending: entries of workers that
    // log at the same time never mix inside a line.
    const int fd = ::open(logFileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    Q_UNUSED(written) // a failed entry is dropped: the command goes on
    ::close(fd);
}
