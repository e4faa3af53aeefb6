/*
 * Tests FirmwareFetcher against a local HTTP server on 127.0.0.1. RangeServer serves a 10000-byte
 * image in whatever byte ranges are asked for, and records each range, each connecting peer and
 * the body of the final POST. The fetch test checks that the image comes in 4096-byte pieces over
 * one connection from the plan's local address, and that both the finished signal and the POSTed
 * result report the digest outcome. The other test checks that a refused connection fails at once
 * and is never tried again.
 */
#include "firmwarefetcher.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// A small download server: answers "Range: bytes=a-b" with 206 and
// "Content-Range: bytes=a-b/total", and keeps the result POST.
class RangeServer : public QObject
{
public:
    explicit RangeServer(const QByteArray &image)
        : image(image)
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several connections, so all pending ones are
            // taken.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // The source address is kept so the test can see that the fetcher bound to its
                // local address.
                peers << socket->peerAddress();
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            }
        });
    }

    bool listen() { return server.listen(QHostAddress(QStringLiteral("127.0.0.1"))); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/i/morva.bin").arg(server.serverPort())); }

    QList<QPair<qint64, qint64>> ranges;
    QList<QHostAddress> peers;
    QByteArray result;

private:
    void serve(QTcpSocket *socket)
    {
        // A request may arrive in pieces; bytes collect here until a complete request is seen.
        pending += socket->readAll();
        static const QRegularExpression range(QStringLiteral("Range: bytes=(\\d+)-(\\d+)\r\n"));
        const QRegularExpressionMatch match = range.match(QString::fromLatin1(pending));
        // A GET is answered only once its head is complete and holds a Range header; otherwise the
        // server waits for more bytes.
        if (pending.startsWith("GET ") && pending.contains("\r\n\r\n") && match.hasMatch()) {
            const qint64 first = match.captured(1).toLongLong();
            const qint64 last = match.captured(2).toLongLong();
            ranges << qMakePair(first, last);
            // The last byte is inclusive: the range 8192-9999 gives 1808 bytes.
            const QByteArray piece = image.mid(int(first), int(last - first + 1));
            socket->write("HTTP/1.1 206 Partial Content\r\nContent-type: application/octet-stream\r\nContent-Length: "
                          + QByteArray::number(piece.size()) + "\r\nContent-Range: bytes="
                          + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                          + QByteArray::number(image.size()) + "\r\n\r\n" + piece);
            pending.clear();
        } else if (pending.startsWith("POST ") && pending.contains('}')) {
            result = pending.mid(pending.indexOf("\r\n\r\n") + 4);
            pending.clear();
        }
    }

    QTcpServer server;
    QByteArray image;
    QByteArray pending;
};

QByteArray testImage()
{
    QByteArray image;
    // Bytes are i*7 mod 251, so the pattern has a period of 251, which does not divide 4096, and a
    // piece placed at a wrong offset changes the digest.
    for (int i = 0; i < 10000; ++i)
        image += char(i * 7 % 251);
    return image;
}

} // namespace

class TestFirmwareFetcher : public QObject
{
    Q_OBJECT
private slots:
    void fetchesAndReports_data();
    void fetchesAndReports();
    void refusedIsNotRetried();
};

void TestFirmwareFetcher::fetchesAndReports_data()
{
    QTest::addColumn<bool>("rightDigest");
    QTest::addColumn<int>("result");
    QTest::newRow("digest matches") << true << 0;
    // A digest that does not match is reported as 409.
    QTest::newRow("digest differs") << false << 409;
}

void TestFirmwareFetcher::fetchesAndReports()
{
    QFETCH(bool, rightDigest);
    QFETCH(int, result);

    const QByteArray image = testImage();
    RangeServer server(image);
    QVERIFY(server.listen());
    FirmwareFetcher::Plan plan;
    plan.url = server.url();
    // For the mismatch row the digest is of the image plus one extra byte, so it is well-formed
    // but wrong.
    plan.sha256 = QCryptographicHash::hash(rightDigest ? image : image + 'x', QCryptographicHash::Sha256).toHex();
    plan.localAddress = QHostAddress(QStringLiteral("127.0.0.2"));
    FirmwareFetcher fetcher(plan);
    QSignalSpy finished(&fetcher, &FirmwareFetcher::finished);

    fetcher.start();
    QVERIFY(finished.wait(10000));

    QCOMPARE(finished.first().at(0).toInt(), result);
    // The second argument is true in both rows, because the download itself worked; the refused
    // connection below gives false.
    QVERIFY(finished.first().at(1).toBool());
    // The same result code is POSTed back as a small JSON object.
    QCOMPARE(server.result, "{\"error\": " + QByteArray::number(result) + '}');
    // 10000 bytes in 4096-byte pieces: 0-4095 and 4096-8191, then a shorter last piece ending at
    // byte 9999.
    const QList<QPair<qint64, qint64>> expected = {{0, 4095}, {4096, 8191}, {8192, 9999}};
    QCOMPARE(server.ranges, expected);
    // A single peer entry means every range and the POST went over one connection from 127.0.0.2.
    QCOMPARE(server.peers, QList<QHostAddress>{plan.localAddress});
}

// A server that is not listening when the device comes is a failure at
// once: the fetcher must not hide a server that listens late.
void TestFirmwareFetcher::refusedIsNotRetried()
{
    QTcpServer late;
    QVERIFY(late.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    const quint16 port = late.serverPort();
    // Closing right away leaves a known port where a connection is refused.
    late.close();
    FirmwareFetcher::Plan plan;
    plan.url = QUrl(QStringLiteral("http://127.0.0.1:%1/i/morva.bin").arg(port));
    plan.sha256 = QByteArray(64, 'a');
    plan.localAddress = QHostAddress(QStringLiteral("127.0.0.2"));
    FirmwareFetcher fetcher(plan);
    QSignalSpy finished(&fetcher, &FirmwareFetcher::finished);
    fetcher.start();
    // A refusal must end the fetch within 1 s.
    QVERIFY(finished.wait(1000));
    QCOMPARE(finished.first().at(0).toInt(), int(FirmwareFetcher::resultDownloadFailed));
    QVERIFY(!finished.first().at(1).toBool());
    // Listening again on the same port and seeing no connection for 600 ms shows the fetcher did
    // not try again.
    QVERIFY(late.listen(QHostAddress(QStringLiteral("127.0.0.1")), port));
    QVERIFY(!late.waitForNewConnection(600));
}

QTEST_GUILESS_MAIN(TestFirmwareFetcher)
#include "tst_firmwarefetcher.moc"
