#include "http_api.h"

#include "jsonwriter.h"

#include <QDateTime>
#include <QEventLoop>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTextCodec>
#include <QTimer>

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

// The locale's encoding, unless it cannot hold the two markers (a C/POSIX
// locale can hold only ASCII): then UTF-8, which writes every ASCII entry
// byte for byte the same and keeps the markers instead of losing them all.
QTextCodec *logCodec()
{
    QTextCodec *locale = QTextCodec::codecForLocale();
    if (locale->canEncode(sendingMarker) && locale->canEncode(receivedMarker))
        return locale;
    return QTextCodec::codecForName("UTF-8");
}

// A reply came when HTTP headers arrived and the body was read to its end;
// an HTTP error status is still a reply.
bool replyCame(const QNetworkReply &reply)
{
    const QNetworkReply::NetworkError error = reply.error();
    const bool transportFailed = error >= QNetworkReply::ConnectionRefusedError
        && error < QNetworkReply::ContentAccessDenied;
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !transportFailed;
}

} // namespace

PostResult Http_API::postRequest(const QString &url, const nlohmann::ordered_json &body)
{
    send_text = QString::fromStdString(writeJson(body));
    write_log(sendingMarker);
    write_log(QString::fromStdString(writeJson(masked(body))));

    const std::optional<QByteArray> reply = exchange(QUrl(url), send_text.toLatin1());
    if (!reply)
        return {};
    send_response = QString::fromUtf8(*reply);
    write_log(receivedMarker);
    write_log(send_response);
    return {true, send_response};
}

// One POST with no header of our own, bounded by one timer over connect,
// send and receive.
std::optional<QByteArray> Http_API::exchange(const QUrl &url, const QByteArray &body)
{
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy); // devices are on the LAN
    // The custom verb keeps Qt from adding a content type of its own.
    QNetworkReply *reply = network.sendCustomRequest(QNetworkRequest(url), "POST", body);

    QByteArray kept;
    bool tooLarge = false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer); // a coarse one may fire 5 % early
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        kept += reply->readAll();
        if (kept.size() > maxReplyBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    deadline.start(timeoutMs);
    if (!reply->isFinished())
        loop.exec();
    if (reply->isOpen()) // not after an abort
        kept += reply->readAll();

    const bool came = !tooLarge && kept.size() <= maxReplyBytes && replyCame(*reply);
    delete reply;
    if (!came)
        return std::nullopt;
    return kept;
}

void Http_API::write_log(const QString &text)
{
    const QString line = QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss")) + text
        + QStringLiteral("\r\n");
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
