/*
 * Gathers bytes from one accepted socket until a full head and a Content-Length body are in, then
 * hands the request out once through requestReceived. The owner answers with respond or
 * respondRaw, which write once and close. Malformed or oversized input is answered here with a
 * JSON error, and a 30-second timer aborts any connection still open.
 */
#include "httpconnection.h"

#include "httphead.h"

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
    // Any status not listed, 500 included, is labelled Internal Server Error.
    default: return "Internal Server Error";
    }
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , socket(socket)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::readAvailable);
    // The socket is a child of this object, so deleting the connection on disconnect also frees
    // the socket.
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
    // Between emitting the request and the owner's answer, later bytes are drained and dropped,
    // not parsed as a second request.
    if (complete || answered) {
        socket->readAll();  // one request per connection; the rest is ignored
        return;
    }
    buffer += socket->readAll();
    if (bodyLength < 0) {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            // With no blank line within 8192 bytes, the head counts as too large: 431.
            if (buffer.size() > maxHeadBytes)
                reject(431);
            return;
        }
        // On failure, parseHead has already sent the error reply.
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
    const std::optional<HttpHead> head = HttpHead::parse(buffer.left(headEnd));
    if (!head || head->startLine.size() != 3 || !head->startLine[2].startsWith("HTTP/1.")) {
        reject(400);
        return false;
    }
    request.method = head->startLine[0];
    request.path = head->startLine[1];
    // With no Content-Length the body is empty; with several, the last one counts.
    bodyLength = 0;
    for (const auto &[name, value] : head->fields) {
        // A small device speaks Content-Length only.
        const std::optional<qint64> length = HttpHead::wholeNumber(value);
        if (name == "transfer-encoding" || (name == "content-length" && !length)) {
            reject(400);
            return false;
        }
        if (name == "content-length")
            bodyLength = *length;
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
    // Once one reply has gone out, any later respond or reject call writes nothing.
    if (answered)
        return;
    answered = true;
    socket->write(bytes);
    socket->disconnectFromHost();
}
