#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUrl>

class QTcpSocket;

// A device's side of a firmware update: fetches the image by HTTP range
// requests of 4096 bytes (the last one ending at the image's last byte),
// one at a time on one connection, from its own
// address; checks the length and the SHA-256; then posts the result code
// to the same server.
class FirmwareFetcher : public QObject
{
    Q_OBJECT
public:
    struct Plan
    {
        QUrl url;
        QByteArray sha256;          // lower-case hex
        QHostAddress localAddress;  // the device's own address
        bool resetHalfway = false;  // drop the connection once, half-way
        int forcedResult = -1;      // report this code instead of the real one
    };

    explicit FirmwareFetcher(const Plan &plan, QObject *parent = nullptr);

    void start();

    static constexpr int rangeSize = 4096;
    static constexpr qint64 maxImageBytes = 16 * 1024 * 1024;
    static constexpr int resultOk = 0;
    static constexpr int resultDownloadFailed = 404;
    static constexpr int resultDigestMismatch = 409;

signals:
    // `delivered` is false when the result could not be sent.
    void finished(int result, bool delivered);

private:
    enum class Stage { Downloading, Reporting, Done };

    void connectToServer();
    void onConnected();
    void onReadyRead();
    void onError(QAbstractSocket::SocketError error);
    void requestNextRange();
    bool parseHead(const QByteArray &text);
    void takeRange();
    void resetConnection();
    void report(int result);
    void sendReport();
    void finish(bool delivered);
    void dropSocket();

    Plan plan;
    Stage stage = Stage::Downloading;
    QTcpSocket *socket = nullptr;
    QTimer deadline;
    QByteArray buffer;
    QByteArray image;
    qint64 total = -1;
    qint64 bodyBytes = -1;  // of the range being received, once its head is in
    bool resetDone = false;
    int result = resultOk;
};
