#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// One request as the server read it off the wire.
struct ReceivedRequest
{
    QByteArray method;
    QByteArray path;
    QList<QByteArray> headerNames;  // lower case, in the order sent
    QByteArray body;
};

// A device stand-in on 127.0.0.1 that answers each request as the test
// says: a reply, or one of the ways a device fails. It runs on the thread
// that creates it, whose event loop must turn while a request is served.
class HttpTestServer : public QObject
{
public:
    enum class Behaviour {
        Reply,         // status line, Content-Length, body, then close
        Silent,        // reads the request, never answers
        Reset,         // reads the request, then resets the connection
        HalfThenStall, // announces a body, sends part of it, then nothing
        Trickle,       // sends its reply one byte a second
    };
    struct Answer
    {
        Behaviour behaviour = Behaviour::Reply;
        QByteArray body = R"({"error": 0})";
        int status = 200;
        QByteArray extraHead;  // further header lines, each ending in CRLF
    };

    HttpTestServer();
    ~HttpTestServer() override;

    quint16 port() const { return server.serverPort(); }

    // Decides each answer; by default {"error": 0} with status 200.
    std::function<Answer(const ReceivedRequest &)> answer;
    QList<ReceivedRequest> requests;

private:
    void accept();
    void read(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Answer &answer);

    QTcpServer server;
};

Q_DECLARE_METATYPE(HttpTestServer::Behaviour)
