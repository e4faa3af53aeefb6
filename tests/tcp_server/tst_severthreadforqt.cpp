#include "rangeclient.h"
#include "severthreadforqt.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString device = QStringLiteral("127.0.0.1");
const QString stranger = QStringLiteral("127.0.0.7");
const QString path = QStringLiteral("/i/morva.bin");

QByteArray image(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

void writeWorkingCopy(const QByteArray &bytes)
{
    QFile file(QStringLiteral("morva.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

QByteArray post(const QByteArray &body)
{
    return "POST /i/morva.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray get(const QByteArray &range)
{
    return "GET /i/morva.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + range + "\r\n\r\n";
}

QByteArray head206(qint64 length, const QByteArray &range)
{
    return "HTTP/1.1 206 Partial Content\r\nContent-type: application/octet-stream\r\nContent-Length: "
        + QByteArray::number(length) + "\r\nContent-Range: bytes=" + range;
}

} // namespace

class SeverThreadForQTTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void servesRange_data();
    void servesRange();
    void progressText_data();
    void progressText();
    void curlFetchesRanges();
    void resultPost_data();
    void resultPost();
    void servingFailure_data();
    void servingFailure();
    void resetThenNewConnection();
    void closedConnectionGoesBackToAccepting();
    void otherPeerIsClosedUnread();
    void refusesBeforeStart();
    void constructionFailure_data();
    void constructionFailure();

private:
    void startServer(const QString &peer = device);
    void endServer();

    QTemporaryDir workDir;
    std::unique_ptr<SeverThreadForQT> server;
    int port = 0;
    QStringList messages;
};

void SeverThreadForQTTest::initTestCase()
{
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
}

void SeverThreadForQTTest::init()
{
    writeWorkingCopy(image(4096));
    messages.clear();
}

void SeverThreadForQTTest::startServer(const QString &peer)
{
    port = freePort();
    QString why;
    server = SeverThreadForQT::create(device, port, peer, &why);
    QVERIFY2(server, qPrintable(why));
    connect(server.get(), &SeverThreadForQT::ota_state_Thread, this, [this](const QString &text) { messages << text; });
    server->start();
}

// A result the server emits nothing for ends its thread, so that it can go.
void SeverThreadForQTTest::endServer()
{
    if (server && server->isRunning()) {
        RangeClient client;
        if (client.connectTo(device, port, device))
            client.send(post("{\"error\": 500}"));
        QVERIFY(server->wait(5000));
    }
}

void SeverThreadForQTTest::cleanup()
{
    endServer();
    server.reset();
}

void SeverThreadForQTTest::servesRange_data()
{
    QTest::addColumn<QByteArray>("rangeLine");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<int>("first");   // of the bytes expected
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<QString>("outcome"); // of {"error": 0} next

    QTest::newRow("first") << QByteArray("Range: bytes=0-1023") << QByteArray("0-1023/4096") << 0 << 1024 << QString("get\n\n1.0") << QString("post\n\n1");
    QTest::newRow("second") << QByteArray("Range: bytes=1024-2047") << QByteArray("1024-2047/4096") << 1024 << 1024 << QString("get\n\n26.0") << QString("post\n\n1");
    QTest::newRow("last") << QByteArray("Range: bytes=3072-4095") << QByteArray("3072-4095/4096") << 3072 << 1024 << QString("get\n\n76.0") << QString("post\n\n0");
    QTest::newRow("past the end") << QByteArray("Range: bytes=4000-4999") << QByteArray("4000-4999/4096") << 4000 << 96 << QString("get\n\n98.65625") << QString("post\n\n1");
    QTest::newRow("beyond the file") << QByteArray("Range: bytes=5000-6000") << QByteArray("5000-6000/4096") << 0 << 0 << QString("get\n\n123.0703125") << QString("post\n\n1");
    QTest::newRow("reversed") << QByteArray("Range: bytes=2000-1000") << QByteArray("2000-1000/4096") << 0 << 0 << QString("get\n\n49.828125") << QString("post\n\n1");
    QTest::newRow("huge") << QByteArray("Range: bytes=0-9223372036854775807") << QByteArray("0-9223372036854775807/4096") << 0 << 4096 << QString("get\n\n1.0") << QString("post\n\n1");
    QTest::newRow("blanks, no equals sign") << QByteArray("X-Range: bytes: 3072 -\t4095 ") << QByteArray("3072-4095/4096") << 3072 << 1024 << QString("get\n\n76.0") << QString("post\n\n0");
    QTest::newRow("GET and POST in one read") << QByteArray("X-Note: POST {\"error\": 0}\r\nRange: bytes=0-1023") << QByteArray("0-1023/4096") << 0 << 1024 << QString("get\n\n1.0") << QString("post\n\n1");
}

void SeverThreadForQTTest::servesRange()
{
    QFETCH(QByteArray, rangeLine);
    QFETCH(QByteArray, contentRange);
    QFETCH(int, first);
    QFETCH(int, count);
    QFETCH(QString, progress);
    QFETCH(QString, outcome);
    startServer();
    RangeClient client;
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.send(get(rangeLine)));
    RangeClient::Response response;
    QVERIFY(client.read(response));
    QCOMPARE(response.head, head206(count, contentRange));
    QCOMPARE(response.body, image(4096).mid(first, count));
    QTRY_COMPARE(messages, QStringList{progress});

    QVERIFY(client.send(post("{\"error\": 0}")));
    QVERIFY(server->wait(5000));
    QTRY_COMPARE(messages, (QStringList{progress, outcome}));
}

void SeverThreadForQTTest::progressText_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<QString>("progress");
    QTest::newRow("a fraction of a per cent") << 500000 << qint64(1024) << QString("get\n\n1.2048");
    QTest::newRow("shortest round trip") << 3 << qint64(1) << QString("get\n\n34.33333333333333");
    QTest::newRow("no exponent") << 4096 << qint64(1000000000000000000) << QString("get\n\n24414062500000000.0");
}

void SeverThreadForQTTest::progressText()
{
    QFETCH(int, fileSize);
    QFETCH(qint64, start);
    QFETCH(QString, progress);
    writeWorkingCopy(image(fileSize));
    startServer();
    RangeClient client;
    RangeClient::Response response;
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.fetch(path, start, start + 1023, response));
    QTRY_COMPARE(messages, QStringList{progress});
}

// A real HTTP client accepts the answers, "bytes=" form and all.
void SeverThreadForQTTest::curlFetchesRanges()
{
    startServer();
    const QString url = QStringLiteral("http://%1:%2%3").arg(device).arg(port).arg(path);
    const struct {
        const char *range;
        int first;
        int count;
    } ranges[] = {{"0-1023", 0, 1024}, {"3072-4095", 3072, 1024}, {"4000-4999", 4000, 96}};
    for (const auto &range : ranges) {
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-r"), QLatin1String(range.range), url});
        QVERIFY(curl.waitForFinished(10000));
        QCOMPARE(curl.exitCode(), 0);
        QCOMPARE(curl.readAllStandardOutput(), image(4096).mid(range.first, range.count));
    }
    QTRY_COMPARE(messages, (QStringList{"get\n\n1.0", "get\n\n76.0", "get\n\n98.65625"}));

    // The result needs no answer: curl gives up waiting for one.
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-m"), QStringLiteral("1"),
                                        QStringLiteral("--data"), QStringLiteral("{\"error\":409}"), url});
    QVERIFY(curl.waitForFinished(10000));
    QVERIFY(server->wait(5000));
    QTRY_COMPARE(messages.value(3), QStringLiteral("post\n\n409"));
}

void SeverThreadForQTTest::resultPost_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("emitted");
    QTest::newRow("success") << QByteArray("{\"error\": 0}") << QStringList{"post\n\n0"};
    QTest::newRow("404") << QByteArray("{\"error\": 404}") << QStringList{"post\n\n404"};
    QTest::newRow("406") << QByteArray("{\"error\":406}") << QStringList{"post\n\n406"};
    QTest::newRow("409") << QByteArray("{\"seq\": 3, \"error\": 409}") << QStringList{"post\n\n409"};
    QTest::newRow("410") << QByteArray("{\"error\": 410}") << QStringList{"post\n\n410"};
    QTest::newRow("other code") << QByteArray("{\"error\": 500}") << QStringList{};
    QTest::newRow("code as text") << QByteArray("{\"error\": \"0\"}") << QStringList{};
    QTest::newRow("no error member") << QByteArray("{\"seq\": 1}") << QStringList{};
}

// After the last range, every result ends the thread, with or without a
// message.
void SeverThreadForQTTest::resultPost()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, emitted);
    startServer();
    RangeClient client;
    RangeClient::Response response;
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.fetch(path, 3072, 4095, response));
    QVERIFY(client.send(post(body)));
    QVERIFY(server->wait(5000));
    QTRY_COMPARE(messages, QStringList{"get\n\n76.0"} + emitted);
}

void SeverThreadForQTTest::servingFailure_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("open range") << get("Range: bytes=100-");
    QTest::newRow("suffix range") << get("Range: bytes=-500");
    QTest::newRow("list of ranges") << get("Range: bytes=0-1,5-6");
    QTest::newRow("signed") << get("Range: bytes=+0-1023");
    QTest::newRow("number too large") << get("Range: bytes=0-99999999999999999999");
    QTest::newRow("no bytes") << get("Accept: */*");
    QTest::newRow("range beyond the first read") << get(QByteArray("X-Pad: ") + QByteArray(1100, 'x') + "\r\nRange: bytes=0-1023");
    QTest::newRow("not UTF-8") << get("Range: bytes=0-1023\r\nX-Name: \xff\xfe");
    QTest::newRow("result before any range") << post("{\"error\": 0}");
    QTest::newRow("head and body in two reads") << post("{\"error\": 0}").chopped(12);
    QTest::newRow("brace order") << post("} {\"error\": 0");
    QTest::newRow("nested object") << post("{\"data\": {\"a\": 1}, \"error\": 0}");
    QTest::newRow("not an object") << post("{error}");
}

// Each failure gives one "ERR", abandons the connection, and the server
// then serves a new one.
void SeverThreadForQTTest::servingFailure()
{
    QFETCH(QByteArray, request);
    startServer();
    RangeClient client;
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.send(request));
    QTRY_COMPARE(messages, QStringList{"ERR\n\n0"});

    RangeClient next;
    RangeClient::Response response;
    QVERIFY(next.connectTo(device, port, device));
    QVERIFY(next.fetch(path, 3072, 4095, response));
    QVERIFY(next.send(post("{\"error\": 0}")));
    QVERIFY(server->wait(5000));
    QTRY_COMPARE(messages, (QStringList{"ERR\n\n0", "get\n\n76.0", "post\n\n0"}));
}

// The range flag outlives a reset connection.
void SeverThreadForQTTest::resetThenNewConnection()
{
    startServer();
    RangeClient client;
    RangeClient::Response response;
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.fetch(path, 3072, 4095, response));
    client.reset();
    QTRY_COMPARE(messages, (QStringList{"get\n\n76.0", "ERR\n\n0"}));

    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.send(post("{\"error\": 0}")));
    QVERIFY(server->wait(5000));
    QTRY_COMPARE(messages, (QStringList{"get\n\n76.0", "ERR\n\n0", "post\n\n0"}));
}

// A device that closes its side is no failure; the server does not keep
// reading the dead connection and is free for the next one.
void SeverThreadForQTTest::closedConnectionGoesBackToAccepting()
{
    startServer();
    RangeClient client;
    RangeClient::Response response;
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.fetch(path, 0, 1023, response));
    client.close();
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.fetch(path, 3072, 4095, response));
    QCOMPARE(response.body, image(4096).mid(3072));
    QVERIFY(client.send(post("{\"error\": 0}")));
    QVERIFY(server->wait(5000));
    QTRY_COMPARE(messages, (QStringList{"get\n\n1.0", "get\n\n76.0", "post\n\n0"}));
}

void SeverThreadForQTTest::otherPeerIsClosedUnread()
{
    startServer();
    RangeClient intruder;
    QVERIFY(intruder.connectTo(device, port, stranger));
    QVERIFY(intruder.send(get("Range: bytes=0-1023")));
    QVERIFY(intruder.waitClosed());
    QVERIFY(intruder.connectTo(device, port, stranger));
    intruder.send(post("{\"error\": 409}"));
    QVERIFY(intruder.waitClosed());
    QVERIFY(server->isRunning());

    RangeClient client;
    RangeClient::Response response;
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.fetch(path, 0, 1023, response));
    QTRY_COMPARE(messages, QStringList{"get\n\n1.0"});
}

void SeverThreadForQTTest::refusesBeforeStart()
{
    QString why;
    port = freePort();
    server = SeverThreadForQT::create(device, port, device, &why);
    QVERIFY(server);
    RangeClient client(300);
    QVERIFY(!client.connectTo(device, port, device));
}

void SeverThreadForQTTest::constructionFailure_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("portTaken");
    QTest::addColumn<bool>("workingCopy");
    QTest::newRow("no address") << QString() << false << true;
    QTest::newRow("not an address") << QStringLiteral("300.1.2.3") << false << true;
    QTest::newRow("port in use") << device << true << true;
    QTest::newRow("no working copy") << device << false << false;
}

void SeverThreadForQTTest::constructionFailure()
{
    QFETCH(QString, address);
    QFETCH(bool, portTaken);
    QFETCH(bool, workingCopy);
    QTcpServer holder;
    if (portTaken)
        QVERIFY(holder.listen(QHostAddress::LocalHost));
    if (!workingCopy)
        QVERIFY(QFile::remove(QStringLiteral("morva.bin")));
    QString why;
    server = SeverThreadForQT::create(address, portTaken ? holder.serverPort() : freePort(), device, &why);
    QVERIFY(!server);
    QVERIFY(!why.isEmpty());
}

QTEST_GUILESS_MAIN(SeverThreadForQTTest)
#include "tst_severthreadforqt.moc"
