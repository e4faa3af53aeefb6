/*
 * Drives SeverThreadForQT, a thread that serves the working copy morva.bin in byte ranges over raw
 * HTTP to permitted peer addresses. It reports each step as a "kind\n\nvalue" string through
 * ota_state_Thread, or through peer_state with the peer and a range flag in a batch. init writes a
 * fresh 4096-byte copy and clears the recorded text. A case then creates and usually starts a
 * server and talks to it with RangeClient, which can connect from a chosen loopback source
 * address, or with curl. Each case checks the exact messages. cleanup stops and joins the thread
 * before the next case. The cases fix the progress figure, the failure text, the port order and
 * that a port is freed when the thread ends.
 */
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

// The pattern repeats every 251 bytes, which does not divide 1024, so a body taken from the wrong
// offset fails the comparison.
QByteArray image(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

void writeWorkingCopy(const QByteArray &bytes)
{
    // The name is relative: initTestCase made the temporary directory current, which is where the
    // server looks for its copy.
    QFile file(QStringLiteral("morva.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Short time-outs, so that each shows within a test.
SeverThreadForQT::Timeouts quick(int fetchMs = 60000)
{
    using std::chrono::milliseconds;
    // The idle and send limits are 400 ms so that stalls show within a test; the fetch limit is
    // given in ms and defaults to 60000.
    SeverThreadForQT::Timeouts timeouts;
    timeouts.idle = milliseconds(400);
    timeouts.send = milliseconds(400);
    timeouts.fetch = milliseconds(fetchMs);
    return timeouts;
}

// Whether this process may listen on `port` of `address` now.
bool canListen(const QString &address, int port)
{
    QTcpServer probe;
    // The probe is destroyed on return, so a successful check leaves the port free again.
    return probe.listen(QHostAddress(address), quint16(port));
}

QByteArray post(const QByteArray &body)
{
    // Head and body are built as one buffer with a matching Content-Length, so one send normally
    // lands in one server read; a case that splits them is treated as a failure.
    return "POST /i/morva.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray get(const QByteArray &range)
{
    // `range` is one or more whole header lines, or a non-range line for cases with no Range
    // header.
    return "GET /i/morva.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + range + "\r\n\r\n";
}

QByteArray head206(qint64 length, const QByteArray &range)
{
    // The expected Content-Range echoes the requested numbers with the file size, even where they
    // run past the file or are reversed. It uses the "bytes=" form.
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
    void listensBeforeStart();
    void batchServesArmedDevicesOnly();
    void portChoice_data();
    void portChoice();
    void endGivesPortBack_data();
    void endGivesPortBack();
    void stalledConnection_data();
    void stalledConnection();
    void newConnectionReplacesIdleOne();
    void constructionFailure_data();
    void constructionFailure();

private:
    void startServer(const QString &peer = device, const SeverThreadForQT::Timeouts &timeouts = {});
    void createServer(const QString &peer, const SeverThreadForQT::Timeouts &timeouts);

    QTemporaryDir workDir;
    std::unique_ptr<SeverThreadForQT> server;
    int port = 0;
    QStringList messages;
    QStringList told;  // by device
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
    told.clear();
}

void SeverThreadForQTTest::createServer(const QString &peer, const SeverThreadForQT::Timeouts &timeouts)
{
    QString why;
    // `why` is filled only on failure and is shown when the QVERIFY2 fails.
    server = SeverThreadForQT::create(device, peer, &why, timeouts);
    QVERIFY2(server, qPrintable(why));
    port = server->port();
    // The lambda runs in this thread through a queued connection, so `messages` is appended to
    // only by the test's thread.
    connect(server.get(), &SeverThreadForQT::ota_state_Thread, this, [this](const QString &text) { messages << text; });
}

void SeverThreadForQTTest::startServer(const QString &peer, const SeverThreadForQT::Timeouts &timeouts)
{
    createServer(peer, timeouts);
    server->start();
}

void SeverThreadForQTTest::cleanup()
{
    if (server) {
        server->stop();
        // Stop only asks; wait joins the thread so no emission can come after the server object is
        // gone.
        QVERIFY(server->wait(5000));
    }
    // Destruction happens only after the join, and any connected lambdas go with the sender.
    server.reset();
    // What the server said last must not reach the next case.
    QCoreApplication::sendPostedEvents(this);
}

void SeverThreadForQTTest::servesRange_data()
{
    QTest::addColumn<QByteArray>("rangeLine");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<int>("first");   // of the bytes expected
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<QString>("outcome"); // of {"error": 0} next

    // Progress is start * 100 / size + 1. For example, 1024 * 100 / 4096 + 1 = 26.0, and 4000
    // gives 97.65625 + 1 = 98.65625. A result of error 0 reports 0 only when the last range ended
    // exactly at byte 4095; any other range, even one that covers the end, leaves it at 1.
    QTest::newRow("first") << QByteArray("Range: bytes=0-1023") << QByteArray("0-1023/4096") << 0 << 1024 << QString("get\n\n1.0") << QString("post\n\n1");
    QTest::newRow("second") << QByteArray("Range: bytes=1024-2047") << QByteArray("1024-2047/4096") << 1024 << 1024 << QString("get\n\n26.0") << QString("post\n\n1");
    QTest::newRow("last") << QByteArray("Range: bytes=3072-4095") << QByteArray("3072-4095/4096") << 3072 << 1024 << QString("get\n\n76.0") << QString("post\n\n0");
    QTest::newRow("past the end") << QByteArray("Range: bytes=4000-4999") << QByteArray("4000-4999/4096") << 4000 << 96 << QString("get\n\n98.65625") << QString("post\n\n1");
    // Nothing is sent, but progress is still reported from the start, 5000 * 100 / 4096 + 1 =
    // 123.0703125.
    QTest::newRow("beyond the file") << QByteArray("Range: bytes=5000-6000") << QByteArray("5000-6000/4096") << 0 << 0 << QString("get\n\n123.0703125") << QString("post\n\n1");
    QTest::newRow("reversed") << QByteArray("Range: bytes=2000-1000") << QByteArray("2000-1000/4096") << 0 << 0 << QString("get\n\n49.828125") << QString("post\n\n1");
    // The whole file is served, and progress is 1.0 from start 0. Since the end is not exactly
    // 4095, the following result still reports 1.
    QTest::newRow("huge") << QByteArray("Range: bytes=0-9223372036854775807") << QByteArray("0-9223372036854775807/4096") << 0 << 4096 << QString("get\n\n1.0") << QString("post\n\n1");
    // The header name is ignored; the first "bytes" is found inside X-Range, and ':' with blanks
    // still parses to 3072-4095.
    QTest::newRow("blanks, no equals sign") << QByteArray("X-Range: bytes: 3072 -\t4095 ") << QByteArray("3072-4095/4096") << 3072 << 1024 << QString("get\n\n76.0") << QString("post\n\n0");
    // GET found anywhere wins over POST in the same read, so the embedded result text is served as
    // a range request.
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
    // Any result after a range ends the thread, so wait returns without a stop.
    QVERIFY(server->wait(5000));
    QTRY_COMPARE(messages, (QStringList{progress, outcome}));
}

void SeverThreadForQTTest::progressText_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<QString>("progress");
    QTest::newRow("a fraction of a per cent") << 500000 << qint64(1024) << QString("get\n\n1.2048");
    // 1 * 100 / 3 + 1 is printed as the shortest text that reads back as the same double.
    QTest::newRow("shortest round trip") << 3 << qint64(1) << QString("get\n\n34.33333333333333");
    // 1e18 * 100 / 4096 is 24414062500000000. Adding 1 is lost in double precision at that size,
    // where neighbouring values are 4 apart. The text is written out in full with ".0" and no
    // exponent.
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
        // curl's -r sends "Range: bytes=0-1023" itself; the check is that curl accepts the 206
        // answers and the bodies match.
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-r"), QLatin1String(range.range), url});
        QVERIFY(curl.waitForFinished(10000));
        QCOMPARE(curl.exitCode(), 0);
        QCOMPARE(curl.readAllStandardOutput(), image(4096).mid(range.first, range.count));
    }
    QTRY_COMPARE(messages, (QStringList{"get\n\n1.0", "get\n\n76.0", "get\n\n98.65625"}));

    // The result needs no answer: curl gives up waiting for one.
    QProcess curl;
    // --data makes curl POST the body; -m 1 caps the wait, since the server never answers a
    // result, so curl's exit code is not checked.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-m"), QStringLiteral("1"),
                                        QStringLiteral("--data"), QStringLiteral("{\"error\":409}"), url});
    QVERIFY(curl.waitForFinished(10000));
    QVERIFY(server->wait(5000));
    // Index 3 follows the three progress messages, and the 409 is passed through as is.
    QTRY_COMPARE(messages.value(3), QStringLiteral("post\n\n409"));
}

void SeverThreadForQTTest::resultPost_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("emitted");
    // Only codes 0, 404, 406, 409 and 410 are reported; other numbers, a string code or a missing
    // member end the thread with no message.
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
    // 1100 bytes of padding put the Range header past the server's first read, which alone is
    // searched.
    QTest::newRow("range beyond the first read") << get(QByteArray("X-Pad: ") + QByteArray(1100, 'x') + "\r\nRange: bytes=0-1023");
    QTest::newRow("not UTF-8") << get("Range: bytes=0-1023\r\nX-Name: \xff\xfe");
    // A result with no range served before it counts as a failure, not as an outcome.
    QTest::newRow("result before any range") << post("{\"error\": 0}");
    // chopped(12) removes exactly the 12-byte body, so the head arrives without it.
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
    // The failure text carries 0 as its value.
    QTRY_COMPARE(messages, QStringList{"ERR\n\n0"});
    // The server closes its side so the device learns of the failure.
    QVERIFY(client.waitClosed());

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
    // The reset right after the last range gives ERR, yet the following result still reports 0, so
    // the flag set by byte 4095 survives the lost connection.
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
    // This close, unlike the reset above, produces no ERR, as the final message list shows.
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
    // The send is not checked because the server may already have closed the connection.
    intruder.send(post("{\"error\": 409}"));
    QVERIFY(intruder.waitClosed());
    QVERIFY(server->isRunning());
    // Closed strangers cause no message and do not end the thread.
    QVERIFY(messages.isEmpty());

    RangeClient client;
    RangeClient::Response response;
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.fetch(path, 0, 1023, response));
    QTRY_COMPARE(messages, QStringList{"get\n\n1.0"});
}

// A device told to fetch may connect at once: it waits in the queue until
// the server runs.
void SeverThreadForQTTest::listensBeforeStart()
{
    // create already binds and listens, so the connection waits in the backlog until start, and no
    // request is lost.
    createServer(device, {});
    RangeClient client;
    RangeClient::Response response;
    QVERIFY(client.connectTo(device, port, device));
    QVERIFY(client.send(get("Range: bytes=0-1023")));
    server->start();
    QVERIFY(client.read(response));
    QCOMPARE(response.body, image(4096).left(1024));
}

// One server for a batch: each device is served from its own address
// once named, with its own range flag; a device not yet named, and any
// other address, is closed unread. A device given up on does not end the
// others' server.
void SeverThreadForQTTest::batchServesArmedDevicesOnly()
{
    const QString first = QStringLiteral("127.0.0.3");
    const QString second = QStringLiteral("127.0.0.4");
    SeverThreadForQT::Timeouts timeouts;
    timeouts.fetch = std::chrono::milliseconds(1500);
    QString why;
    // A list of peers makes a batch server; each peer is served only after arm names it.
    server = SeverThreadForQT::create(device, QStringList{first, second}, &why, timeouts);
    QVERIFY2(server, qPrintable(why));
    port = server->port();
    connect(server.get(), &SeverThreadForQT::peer_state, this, [this](const QString &peer, const QString &text, bool whole) {
        told << peer + ' ' + text + ' ' + QString::number(whole);
    });
    server->start();
    // Only the second peer is armed, so the first is refused below like a stranger.
    server->arm(second);

    RangeClient client;
    RangeClient::Response response;
    for (const QString &refused : {first, stranger}) {
        QVERIFY(client.connectTo(device, port, refused));
        QVERIFY(client.send(get("Range: bytes=0-1023")));
        QVERIFY(client.waitClosed());
    }
    QVERIFY(client.connectTo(device, port, second));
    QVERIFY(client.fetch(path, 3072, 4095, response));
    QCOMPARE(response.body, image(4096).mid(3072));
    server->arm(first);
    RangeClient other;
    QVERIFY(other.connectTo(device, port, first));
    QVERIFY(other.fetch(path, 0, 1023, response));
    QVERIFY(other.send(post("{\"error\": 0}")));
    // Each entry is peer, message and range flag. The second peer's range ends at 4095, so its
    // flag is 1. The first peer's result reports 1 because its range was 0-1023.
    QTRY_COMPARE(told, (QStringList{second + " get\n\n76.0 1", first + " get\n\n1.0 0", first + " post\n\n1 0"}));
    QVERIFY(server->isRunning());
    // The second never reports: it is given up on, and the server ends.
    QVERIFY(server->wait(5000));
    // The 1500 ms fetch limit runs out for the second peer, which never posted a result. The
    // time-out keeps that peer's flag of 1, and with no peer left the thread ends.
    QTRY_COMPARE(told.value(3), second + " timeout\n\n0 1");
    QVERIFY(canListen(device, port));
}

void SeverThreadForQTTest::portChoice_data()
{
    QTest::addColumn<QStringList>("held");  // address:port
    QTest::addColumn<int>("chosen");
    // 776 needs a privilege that a user's process lacks.
    QTest::newRow("user") << QStringList{} << 1080;
    // The five ports are tried in the order 776, 1080, 8888, 6666 and 9999. A port already held on
    // the same address moves the choice to the next one.
    QTest::newRow("taken on the same address") << QStringList{"127.0.0.1:1080"} << 8888;
    QTest::newRow("taken on all addresses") << QStringList{"0.0.0.0:1080", "127.0.0.1:8888"} << 6666;
    QTest::newRow("taken on another address only") << QStringList{"127.0.0.5:1080"} << 1080;
    QTest::newRow("last one") << QStringList{"127.0.0.1:1080", "127.0.0.1:8888", "0.0.0.0:6666"} << 9999;
}

void SeverThreadForQTTest::portChoice()
{
    QFETCH(QStringList, held);
    QFETCH(int, chosen);
    // The rows assume 776 cannot be bound, so the test refuses to run with that privilege.
    QVERIFY2(!canListen(device, 776), "run me without CAP_NET_BIND_SERVICE");
    std::vector<std::unique_ptr<QTcpServer>> holders;
    for (const QString &where : held) {
        holders.push_back(std::make_unique<QTcpServer>());
        QVERIFY(holders.back()->listen(QHostAddress(where.section(':', 0, 0)), quint16(where.section(':', 1).toInt())));
    }
    createServer(device, {});
    QCOMPARE(port, chosen);
}

void SeverThreadForQTTest::endGivesPortBack_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("result") << QString("result");
    QTest::newRow("failed result, then result") << QString("ERR, result");
    QTest::newRow("stop while serving") << QString("stop");
    QTest::newRow("stop before start") << QString("stop first");
    QTest::newRow("device never fetches") << QString("fetch time-out");
}

// However a server ends, its port is free the moment its thread is over.
void SeverThreadForQTTest::endGivesPortBack()
{
    QFETCH(QString, end);
    // The 1500 ms fetch limit lets the "fetch time-out" row end on its own.
    createServer(device, quick(1500));
    const int first = port;
    RangeClient client;
    RangeClient::Response response;
    // A stop before start makes the thread end without serving or saying anything.
    if (end == "stop first")
        server->stop();
    server->start();
    if (end.endsWith("result")) {
        QVERIFY(client.connectTo(device, port, device));
        if (end.startsWith("ERR")) {
            QVERIFY(client.send(post("{\"error\": 0}")));
            QVERIFY(client.waitClosed());
            QVERIFY(client.connectTo(device, port, device));
        }
        // This range, 0-4095, ends at the last byte, so the result reports 0.
        QVERIFY(client.fetch(path, 0, 4095, response));
        QVERIFY(client.send(post("{\"error\": 0}")));
    } else if (end == "stop") {
        QVERIFY(client.connectTo(device, port, device));
        QVERIFY(client.fetch(path, 0, 1023, response));
        server->stop();
    }
    QVERIFY(server->wait(5000));
    QVERIFY(canListen(device, first));
    // The last message depends on how the server ended: a result reports 0, a time-out says
    // timeout, and a stop while serving leaves the progress of the range served.
    const QStringList last = {end.endsWith("result") ? "post\n\n0" : end == "fetch time-out" ? "timeout\n\n0" : "get\n\n1.0"};
    if (end != "stop first")
        QTRY_COMPARE(messages.mid(messages.size() - 1), last);
    // processEvents delivers any queued emissions before the empty check.
    QCoreApplication::processEvents();
    QCOMPARE(messages.isEmpty(), end == "stop first");
    createServer(device, {});
    // A fresh server gets the same first port back, which is only possible if the old one let it
    // go.
    QCOMPARE(port, first);
}

void SeverThreadForQTTest::stalledConnection_data()
{
    QTest::addColumn<QByteArray>("request");  // empty: nothing sent
    QTest::addColumn<int>("times");           // it is sent, 50 ms apart
    QTest::newRow("idle") << QByteArray() << 0;
    QTest::newRow("open range") << get("Range: bytes=0-") << 1;
    // More than the socket buffers of both ends hold, never read.
    QTest::newRow("send cannot progress") << get("Range: bytes=0-499999") << 16;
}

// A connection that stalls gets one "ERR" and is closed, so that the device
// knows; the server then serves the next one.
void SeverThreadForQTTest::stalledConnection()
{
    QFETCH(QByteArray, request);
    QFETCH(int, times);
    // A 500000-byte copy makes a whole-file range far larger than the socket buffers.
    writeWorkingCopy(image(500000));
    startServer(device, quick());
    RangeClient stalled(3000);
    // A small receive buffer on a client that never reads makes the server's send stop
    // progressing.
    stalled.setReceiveBuffer(4096);
    QVERIFY(stalled.connectTo(device, port, device));
    // The loop stops early once the failure has arrived, since the connection may be closed by
    // then.
    for (int i = 0; i < times && !messages.contains("ERR\n\n0"); ++i) {
        // The server may have given up on the connection already.
        if (!stalled.send(request))
            break;
        QTest::qWait(50);
    }
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(messages.contains("ERR\n\n0"), 3000);
    // With the 400 ms limits from quick(), the failure must come well within 2 s of the last send.
    QVERIFY(clock.elapsed() < 2000);
    QVERIFY(stalled.waitClosed());
    QCOMPARE(messages.last(), QString("ERR\n\n0"));
    // Only whole ranges that went out before the stall are reported.
    QCOMPARE(messages.filter("get\n\n1.0").size(), messages.size() - 1);
    // An idle connection or an open range gets only the ERR, with no progress before it.
    if (times <= 1)
        QCOMPARE(messages.size(), 1);

    const int before = messages.size();
    RangeClient next;
    RangeClient::Response response;
    QVERIFY(next.connectTo(device, port, device));
    QVERIFY(next.fetch(path, 0, 1023, response));
    QTRY_COMPARE(messages.mid(before), QStringList{"get\n\n1.0"});
}

// A device that leaves one connection idle and asks on a second one is
// answered there; the idle one is closed without an "ERR".
void SeverThreadForQTTest::newConnectionReplacesIdleOne()
{
    startServer();
    RangeClient idle, second;
    RangeClient::Response response;
    QVERIFY(idle.connectTo(device, port, device));
    // Both connections come from the same peer; the request on the second makes the server drop
    // the first.
    QVERIFY(second.connectTo(device, port, device));
    QVERIFY(second.fetch(path, 3072, 4095, response));
    QCOMPARE(response.body, image(4096).mid(3072));
    // The idle connection is closed silently, and the message list at the end holds no ERR.
    QVERIFY(idle.waitClosed());
    QVERIFY(second.send(post("{\"error\": 0}")));
    QVERIFY(server->wait(5000));
    QTRY_COMPARE(messages.join('|'), QString("get\n\n76.0|post\n\n0"));
}

void SeverThreadForQTTest::constructionFailure_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("portsTaken");
    QTest::addColumn<bool>("workingCopy");
    QTest::addColumn<QString>("why");
    QTest::newRow("no address") << QString() << false << true << QString("no usable PC address");
    QTest::newRow("not an address") << QStringLiteral("300.1.2.3") << false << true << QString("no usable PC address");
    // An address this host does not own fails at bind, and the reason starts with that call's
    // error.
    QTest::newRow("not this PC's address") << QStringLiteral("10.99.0.1") << false << true << QString("bind: Cannot assign");
    QTest::newRow("all ports taken") << device << true << true << QString("none of the ports 776, 1080, 8888, 6666 and 9999 is free");
    QTest::newRow("no working copy") << device << false << false << QString("morva.bin cannot be read");
}

void SeverThreadForQTTest::constructionFailure()
{
    QFETCH(QString, address);
    QFETCH(bool, portsTaken);
    QFETCH(bool, workingCopy);
    QFETCH(QString, why);
    std::vector<std::unique_ptr<QTcpServer>> holders;
    // Holders are created for every port, but they listen on all addresses only in the "all ports
    // taken" row.
    for (const int busy : SeverThreadForQT::serverPorts) {
        holders.push_back(std::make_unique<QTcpServer>());
        if (portsTaken)
            holders.back()->listen(QHostAddress::Any, quint16(busy));
    }
    if (!workingCopy)
        QVERIFY(QFile::remove(QStringLiteral("morva.bin")));
    QString reason;
    // This overload takes no time-outs; creation must fail before any thread exists and must leave
    // its reason.
    server = SeverThreadForQT::create(address, device, &reason);
    QVERIFY(!server);
    // Only the start of the reason is fixed, since the system's error text follows it.
    QVERIFY2(reason.startsWith(why), qPrintable(reason));
}

QTEST_GUILESS_MAIN(SeverThreadForQTTest)
#include "tst_severthreadforqt.moc"
