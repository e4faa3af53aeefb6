// The HTTP sender against a local stand-in device, and the request log.
#include "http_api.h"
#include "httptestserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QThread>
#include <QtTest>

using Behaviour = HttpTestServer::Behaviour;
using Answer = HttpTestServer::Answer;

namespace {

// This body is posted by most tests, and its written form is the body line expected in the log.
const nlohmann::ordered_json switchOn = {{"deviceid", "a1b2c3d4e5"}, {"data", {{"switch", "on"}}}};

// The log's entries: each line without its time stamp, which is checked,
// as is that no CR or LF stands anywhere but at a line's end.
QStringList logEntries()
{
    // A missing log reads as no entries. Otherwise the first rule a line breaks (no CR LF at the
    // end, no time stamp, a line break inside) returns one marker entry, so the comparison fails
    // and shows why.
    QFile file(Http_API::logFileName);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    if (!text.isEmpty() && !text.endsWith(QLatin1String("\r\n")))
        return {"<not ended by CR LF>"};
    QStringList entries = text.split(QStringLiteral("\r\n"));
    // Splitting on the final CR LF leaves an empty last piece, which is dropped here.
    entries.removeLast();
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"));
    for (QString &entry : entries) {
        if (!stamp.match(entry).hasMatch())
            return {"<no time stamp>: " + entry};
        if (entry.contains(QLatin1Char('\r')) || entry.contains(QLatin1Char('\n')))
            return {"<line break inside>: " + entry};
        // The matched stamp is 19 characters long; removing it lets the rows compare only the text
        // of each entry.
        entry.remove(0, 19);
    }
    return entries;
}

// Posts on a thread of its own, as a worker does, while this thread's event
// loop serves the stand-in device.
PostResult postFromAnotherThread(Http_API &api, const QString &url, const nlohmann::ordered_json &body)
{
    PostResult result;
    // The lambda holds `api` and `result` by reference. The thread is joined before returning, so
    // neither is used after this function ends.
    std::unique_ptr<QThread> thread(QThread::create([&] { result = api.postRequest(url, body); }));
    thread->start();
    QElapsedTimer clock;
    clock.start();
    // Polling with qWait(1) keeps this thread's event loop serving the test server. After 20 s it
    // stops polling, and wait() then blocks until the post ends.
    while (!thread->isFinished() && clock.elapsed() < 20000)
        QTest::qWait(1);
    thread->wait();
    return result;
}

} // namespace

class HttpApiTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void postsTheBodyWithNoHeaderOfItsOwn();
    void replyOrFailure_data();
    void replyOrFailure();
    void nothingListeningFailsAtOnce();
    void logEntriesOfOnePost_data();
    void logEntriesOfOnePost();
    void concurrentEntriesNeverInterleave();
    void unwritableLogDropsEntriesSilently();
    void localeWithoutTheMarkersLogsUtf8();

private:
    QTemporaryDir dir;
    QString previousDir;
};

// Each test starts in the temporary directory with no log file in it, so `logEntries` sees only
// what that test wrote.
void HttpApiTest::init()
{
    QVERIFY(dir.isValid());
    QFile::remove(dir.filePath(Http_API::logFileName));
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
}

void HttpApiTest::cleanup()
{
    // Returns to the directory the test started in, which init() recorded.
    QDir::setCurrent(previousDir);
}

void HttpApiTest::postsTheBodyWithNoHeaderOfItsOwn()
{
    HttpTestServer server;
    Http_API api;
    const nlohmann::ordered_json body = {{"deviceid", "a1b2c3d4e5"},
                                         {"data", {{"ssid", "caf\u00e9 \"q\" a/b"}, {"password", "pw"}}}};
    const PostResult result = postFromAnotherThread(api, QStringLiteral("http://127.0.0.1:%1/zeroconf/wifi").arg(server.port()), body);
    QVERIFY(result.result);
    QCOMPARE(server.requests.size(), 1);
    const ReceivedRequest &request = server.requests[0];
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/zeroconf/wifi"));
    const QByteArray expected = R"({"deviceid": "a1b2c3d4e5", "data": {"ssid": "caf\u00e9 \"q\" a/b", "password": "pw"}})";
    QCOMPARE(request.body, expected);
    // send_text is compared byte for byte with what the server received.
    QCOMPARE(api.send_text.toLatin1(), expected);
    // Only what the HTTP client sends by itself; no content type of ours.
    const QSet<QByteArray> clientOwn = {"host", "accept", "content-length"};
    for (const QByteArray &name : request.headerNames)
        QVERIFY2(clientOwn.contains(name), name.constData());
    QVERIFY(!request.headerNames.contains("content-type"));
}

void HttpApiTest::replyOrFailure_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("came");
    QTest::addColumn<int>("minMs");   // the exchange lasts at least ...
    QTest::addColumn<int>("maxMs");   // ... and at most this long

    const QByteArray ok = R"({"error": 0})";
    QTest::newRow("reply") << Behaviour::Reply << 200 << ok << true << 0 << 1000;
    QTest::newRow("not JSON still a reply") << Behaviour::Reply << 200 << QByteArray("OK") << true << 0 << 1000;
    QTest::newRow("status 500 still a reply") << Behaviour::Reply << 500 << QByteArray(R"({"error": 500})") << true
                                              << 0 << 1000;
    QTest::newRow("status 404, empty body") << Behaviour::Reply << 404 << QByteArray() << true << 0 << 1000;
    // A reply of exactly `maxReplyBytes` is accepted, and one byte more makes the post fail. Both
    // rows allow up to 2500 ms for the larger transfer.
    QTest::newRow("exactly the cap") << Behaviour::Reply << 200 << QByteArray(Http_API::maxReplyBytes, 'x') << true
                                     << 0 << 2500;
    QTest::newRow("over the cap") << Behaviour::Reply << 200 << QByteArray(Http_API::maxReplyBytes + 1, 'x')
                                  << false << 0 << 2500;
    QTest::newRow("connection reset") << Behaviour::Reset << 200 << ok << false << 0 << 1000;
    // The one time-out covers the whole exchange, however it stalls.
    QTest::newRow("accepts, never answers") << Behaviour::Silent << 200 << ok << false << 3000 << 3400;
    // Each stalled exchange must fail between 3000 and 3400 ms. The limit therefore counts from
    // the start of the exchange: a trickle of one byte a second would otherwise keep it alive.
    QTest::newRow("half a reply, then stalls") << Behaviour::HalfThenStall << 200 << ok << false << 3000 << 3400;
    QTest::newRow("a byte a second") << Behaviour::Trickle << 200 << ok << false << 3000 << 3400;
}

void HttpApiTest::replyOrFailure()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, came);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);

    HttpTestServer server;
    // Every request gets the row's behaviour, body and status, with no extra headers.
    server.answer = [&](const ReceivedRequest &) { return Answer{behaviour, body, status, {}}; };
    Http_API api;
    QElapsedTimer clock;
    clock.start();
    const PostResult result = postFromAnotherThread(api, QStringLiteral("http://127.0.0.1:%1/zeroconf/switch").arg(server.port()),
                                              switchOn);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(result.result, came);
    // A reply of any status counts as a result with its body as text. A failure must leave the
    // text empty, not holding part of a body.
    QCOMPARE(result.text.toLatin1(), came ? body : QByteArray());
    QVERIFY2(elapsed >= minMs && elapsed <= maxMs, qPrintable(QString::number(elapsed)));
}

void HttpApiTest::nothingListeningFailsAtOnce()
{
    quint16 unused = 0;
    {
        // The port is free once the server is gone, so connecting to it is refused at once instead
        // of waiting for the time-out.
        HttpTestServer server; // take a free port, then let it go
        unused = server.port();
    }
    Http_API api;
    QElapsedTimer clock;
    clock.start();
    const PostResult result = postFromAnotherThread(api, QStringLiteral("http://127.0.0.1:%1/zeroconf/info").arg(unused), switchOn);
    QVERIFY(!result.result);
    QVERIFY(result.text.isEmpty());
    QVERIFY(clock.elapsed() < 1000);
    // With no reply, the log holds only the sending marker and the body, with no received entry.
    QCOMPARE(logEntries(), QStringList({"正在发送", QString::fromStdString(R"({"deviceid": "a1b2c3d4e5", "data": {"switch": "on"}})")}));
}

void HttpApiTest::logEntriesOfOnePost_data()
{
    QTest::addColumn<QByteArray>("data");        // the body's data member
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("entries");

    // These markers open the entries for a body being sent and for a reply received.
    const QString sending = QStringLiteral("正在发送"), received = QStringLiteral("接收到数据");
    QTest::newRow("switch") << QByteArray(R"({"switch":"on"})") << QByteArray(R"({"error":0})")
                            << QStringList{sending, R"({"deviceid": "a1b2c3d4e5", "data": {"switch": "on"}})", received,
                                           R"({"error":0})"};
    // The logged password is always eight asterisks, for a long value and an empty one alike, so
    // its length never shows.
    QTest::newRow("password masked, whatever its length")
        << QByteArray(R"({"ssid":"home","password":"a much longer secret"})") << QByteArray(R"({"error":0})")
        << QStringList{sending, R"({"deviceid": "a1b2c3d4e5", "data": {"ssid": "home", "password": "********"}})",
                       received, R"({"error":0})"};
    QTest::newRow("empty password masked too")
        << QByteArray(R"({"ssid":"home","password":""})") << QByteArray("OK")
        << QStringList{sending, R"({"deviceid": "a1b2c3d4e5", "data": {"ssid": "home", "password": "********"}})",
                       received, "OK"};
    // A reply is logged on one line whatever it holds; one-line JSON, its
    // own escapes and letters beyond ASCII included, byte for byte.
    const QString infoSent = R"({"deviceid": "a1b2c3d4e5", "data": {}})";
    // The reply's line feeds and carriage returns appear in the log as \n and \r escapes, keeping
    // the reply on one line.
    QTest::newRow("reply's line breaks escaped")
        << QByteArray("{}") << QByteArray("{\n  \"error\": 0\r\n}")
        << QStringList{sending, infoSent, received, R"({\n  "error": 0\r\n})"};
    // A reply holding CR LF and text shaped like stamped entries stays inside the single received
    // entry with its breaks escaped, so it adds no entries of its own.
    QTest::newRow("forged entries stay inside the reply's line")
        << QByteArray("{}")
        << QByteArray("{\"error\":0}\r\n2026-01-01 10:00:00\xe6\xad\xa3\xe5\x9c\xa8\xe5\x8f\x91\xe9\x80\x81\r\n"
                      "2026-01-01 10:00:00{\"deviceid\": \"x\", \"data\": {\"password\": \"hunter2\"}}\n")
        << QStringList{sending, infoSent, received,
                       R"({"error":0}\r\n2026-01-01 10:00:00正在发送\r\n2026-01-01 10:00:00{"deviceid": "x", )"
                       R"("data": {"password": "hunter2"}}\n)"};
    QTest::newRow("other control characters as \\u escapes")
        << QByteArray("{}") << QByteArray("{\"a\":\"\x00\tb\x1b[2J\x7f\xc2\x85\rc\"}", 20)
        << QStringList{sending, infoSent, received, R"({"a":"\u0000\u0009b\u001b[2J\u007f\u0085\rc"})"};
    QTest::newRow("one-line JSON byte for byte")
        << QByteArray("{}") << QByteArray(R"({"error":0,"msg":"a\nb\\c\u0007 \u5bb6","name":"家"})")
        << QStringList{sending, infoSent, received,
                       QString::fromUtf8(R"({"error":0,"msg":"a\nb\\c\u0007 \u5bb6","name":"家"})")};
}

void HttpApiTest::logEntriesOfOnePost()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, entries);

    HttpTestServer server;
    server.answer = [&](const ReceivedRequest &) { return Answer{Behaviour::Reply, reply, 200, {}}; };
    Http_API api;
    const nlohmann::ordered_json body = {{"deviceid", "a1b2c3d4e5"}, {"data", nlohmann::ordered_json::parse(data.toStdString())}};
    QVERIFY(postFromAnotherThread(api, QStringLiteral("http://127.0.0.1:%1/zeroconf/x").arg(server.port()), body).result);

    // Entries end in CR LF, and each is one line.
    const QStringList logged = logEntries();
    QCOMPARE(logged, entries);
    // The device itself got the password.
    QCOMPARE(server.requests.value(0).body, api.send_text.toUtf8());
}

void HttpApiTest::concurrentEntriesNeverInterleave()
{
    // Eight threads each write 400 entries, and each entry is 3000 copies of one letter. There
    // must be 3200 entries in all, each 3000 long and of one letter only, so no write was lost or
    // mixed with another.
    constexpr int writers = 8, entriesEach = 400;
    QList<QThread *> threads;
    for (int w = 0; w < writers; ++w) {
        // Long entries, so that a write split in two would show.
        const QString text = QString(3000, QChar('a' + w));
        threads << QThread::create([text] {
            for (int i = 0; i < entriesEach; ++i)
                Http_API::write_log(text);
        });
    }
    for (QThread *thread : threads)
        thread->start();
    for (QThread *thread : threads) {
        QVERIFY(thread->wait(60000));
        delete thread;
    }
    const QStringList entries = logEntries();
    QCOMPARE(entries.size(), writers * entriesEach);
    for (const QString &entry : entries)
        QVERIFY2(entry.size() == 3000 && entry.count(entry[0]) == 3000, qPrintable(entry.left(40)));
}

void HttpApiTest::unwritableLogDropsEntriesSilently()
{
    // A directory at the log's path keeps the log from being opened. The post must still succeed
    // and return the server's reply text.
    QVERIFY(QDir().mkdir(Http_API::logFileName)); // a folder where the file should be
    HttpTestServer server;
    Http_API api;
    const PostResult result = postFromAnotherThread(api, QStringLiteral("http://127.0.0.1:%1/zeroconf/switch").arg(server.port()),
                                              switchOn);
    QVERIFY(result.result);
    QCOMPARE(result.text, QString(R"({"error": 0})"));
    // rmdir only succeeds on an empty directory, so this also shows nothing was written into it.
    QVERIFY(QDir().rmdir(Http_API::logFileName));
}

// In a locale that can hold only ASCII (or only Latin-1) the two Chinese
// markers would be lost; the log is then written in UTF-8.
void HttpApiTest::localeWithoutTheMarkersLogsUtf8()
{
    // The locale codec is Latin-1 only for the two writes and is restored before the check.
    // `logEntries` reads UTF-8, so both the marker and é must come back intact.
    QTextCodec *previous = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    Http_API::write_log(QStringLiteral("正在发送"));
    Http_API::write_log(QStringLiteral("caf\u00e9"));
    QTextCodec::setCodecForLocale(previous);
    QCOMPARE(logEntries(), QStringList({"正在发送", "caf\u00e9"}));
}

QTEST_GUILESS_MAIN(HttpApiTest)
#include "tst_http_api.moc"
