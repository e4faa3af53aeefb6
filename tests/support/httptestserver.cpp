/*
 * Serves HTTP on a loopback port picked by the system, one socket per client connection. On each
 * readyRead a socket adds the new bytes to those kept from before. When parseRequest finds a whole
 * head and body, the request goes into `requests` and is answered as the `answer` callback says.
 * Bytes that do not yet make a full request wait on the socket as a dynamic property until more
 * arrive.
 */
#include "httptestserver.h"

#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace {

// Name of the socket property that holds bytes not yet parsed.
const char *const stateProperty = "pending";

QByteArray statusLine(int status)
{
    // Any status other than 200 gets the reason "Failed".
    return "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Failed") + "\r\n";
}

// The request complete in `data`, or false while more must come.
bool parseRequest(const QByteArray &data, ReceivedRequest &request)
{
    const int headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    // The request line is split on single blanks, giving method and path.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    int length = 0;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        request.headerNames << name;
        if (name == "content-length")
            length = lines[i].mid(colon + 1).trimmed().toInt();
    }
    // The body must be complete too: with the head's CRLFCRLF at index 100 and Content-Length 10,
    // at least 114 bytes are needed.
    if (data.size() < headEnd + 4 + length)
        return false;
    request.body = data.mid(headEnd + 4, length);
    return true;
}

} // namespace

HttpTestServer::HttpTestServer()
{
    connect(&server, &QTcpServer::newConnection, this, &HttpTestServer::accept);
    // Port 0 lets the system pick a free port, which port() reports.
    server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
}

HttpTestServer::~HttpTestServer() = default;

void HttpTestServer::accept()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        // Parenting sockets to the server ensures that none outlives it.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HttpTestServer::read(QTcpSocket *socket)
{
    // Bytes kept from earlier reads go first, so a request split over several segments is put back
    // together.
    QByteArray data = socket->property(stateProperty).toByteArray() + socket->readAll();
    ReceivedRequest request;
    if (!parseRequest(data, request)) {
        socket->setProperty(stateProperty, data);
        return;
    }
    // The buffer is cleared before answering, so a later request on the same socket starts fresh.
    socket->setProperty(stateProperty, QByteArray());
    requests << request;
    // With no callback set, the default Answer is used: status 200 with {"error": 0}.
    respond(socket, answer ? answer(request) : Answer());
}

void HttpTestServer::respond(QTcpSocket *socket, const Answer &answer)
{
    // Content-Length always announces the whole body, even for the behaviours that send less.
    const QByteArray head = statusLine(answer.status) + "Content-Length: " + QByteArray::number(answer.body.size())
        + "\r\n" + answer.extraHead + "Connection: close\r\n\r\n";
    switch (answer.behaviour) {
    case Behaviour::Reply:
        socket->write(head + answer.body);
        socket->disconnectFromHost();
        break;
    case Behaviour::Silent:
        break;
    case Behaviour::Reset: {
        // A linger time of zero makes the close send a reset instead of a FIN.
        const linger reset{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        socket->abort();
        break;
    }
    case Behaviour::HalfThenStall:
        // Sends the head and half the body, then nothing more, so the client waits for bytes that
        // never come.
        socket->write(head + answer.body.left(answer.body.size() / 2));
        break;
    case Behaviour::Trickle: {
        auto *timer = new QTimer(socket);
        const QByteArray all = head + answer.body;
        // `sent` lives in the lambda, one byte per tick; the timer is a child of the socket and
        // goes with it.
        connect(timer, &QTimer::timeout, socket, [socket, all, sent = 0]() mutable {
            if (sent < all.size())
                socket->write(all.mid(sent++, 1));
        });
        timer->start(1000);
        break;
    }
    }
}
