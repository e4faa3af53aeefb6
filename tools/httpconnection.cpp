#include "httpconnection.h"

#include <QTcpSocket>

namespace {

// Long enough for a silent device to outlast any client's time-out.
constexpr int lifetimeMs = 30000;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Internal Server Error";
    }
}

bool parseLength(const QByteArray &text, qint64 &length)
{
    const QByteArray digits = text.trimmed();
    if (digits.isEmpty() || digits.size() > 9)
        return false;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    length = digits.toLongLong();
    return true;
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , socket(socket)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::readAvailable);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    lifetime.setSingleShot(true);
    connect(&lifetime, &QTimer::timeout, this, [this] {
        this->socket->abort();
        deleteLater();
    });
    lifetime.start(lifetimeMs);
}

void HttpConnection::readAvailable()
{
    if (complete || answered) {
        socket->readAll();  // one request per connection; the rest is ignored
        return;
    }
    buffer += socket->readAll();
    if (bodyLength < 0) {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (buffer.size() > maxHeadBytes)
                reject(431);
            return;
        }
        if (!parseHead(headEnd))
            return;
        buffer.remove(0, headEnd + 4);
    }
    if (buffer.size() < bodyLength)
        return;
    request.body = buffer.left(int(bodyLength));
    buffer.clear();
    complete = true;
    emit requestReceived(request);
}

bool HttpConnection::parseHead(int headEnd)
{
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
        reject(400);
        return false;
    }
    request.method = requestLine[0];
    request.path = requestLine[1];
    bodyLength = 0;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon <= 0) {
            reject(400);
            return false;
        }
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        if (name == "transfer-encoding") {
            reject(400);  // a small device speaks Content-Length only
            return false;
        }
        if (name == "content-length" && !parseLength(lines[i].mid(colon + 1), bodyLength)) {
            reject(400);
            return false;
        }
    }
    if (bodyLength > maxBodyBytes) {
        reject(413);
        return false;
    }
    return true;
}

void HttpConnection::reject(int status)
{
    respond(status, "{\"error\":" + QByteArray::number(status) + "}");
}

void HttpConnection::respond(int status, const QByteArray &body)
{
    respondRaw("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n"
               "Content-Type: application/json\r\n"
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
               "Connection: close\r\n\r\n" + body);
}

void HttpConnection::respondRaw(const QByteArray &bytes)
{
    if (answered)
        return;
    answered = true;
    socket->write(bytes);
    socket->disconnectFromHost();
}
