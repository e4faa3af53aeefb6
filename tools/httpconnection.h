#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

class QTcpSocket;

struct HttpRequest
{
    QByteArray method;
    QByteArray path;
    QByteArray body;
};

// One accepted connection of a device's HTTP server: gathers one request
// (head, then a body of Content-Length bytes, however the bytes arrive),
// answers it once and closes. Malformed input gets a JSON 400 at once.
// Deletes itself when the connection ends or has lived too long.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    explicit HttpConnection(QTcpSocket *socket, QObject *parent = nullptr);

    void respond(int status, const QByteArray &body);
    // Sends `bytes` as they are, then closes.
    void respondRaw(const QByteArray &bytes);

    static constexpr int maxHeadBytes = 8192;
    static constexpr int maxBodyBytes = 65536;

signals:
    void requestReceived(const HttpRequest &request);

private:
    void readAvailable();
    bool parseHead(int headEnd);
    void reject(int status);

    QTcpSocket *socket;
    QTimer lifetime;
    QByteArray buffer;
    HttpRequest request;
    qint64 bodyLength = -1;  // known once the head has been read
    bool answered = false;
    bool complete = false;
};
