// The command worker: what it posts for each command, what it reports, and
// how it walks its list, against a local stand-in device and tesk-sim.
#include "deviceidentity.h"
#include "httptestserver.h"
#include "jsonwriter.h"
#include "threadforqt.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using nlohmann::ordered_json;
using Behaviour = HttpTestServer::Behaviour;
using Answer = HttpTestServer::Answer;

// Registers ordered_json as a metatype so it can be a QTest data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(ordered_json)

namespace {

// Ten-character device id used by every single-device row; it reappears as the "deviceid" member
// of each expected body.
const QString deviceId = QStringLiteral("a1b2c3d4e5");
// Passed as the task arguments to commands whose expected bodies take nothing from them.
const ordered_json noArguments = {{"b", "null"}};

// Puts per-command arguments under "command_vrg"; the pulse, Wi-Fi and firmware rows show the
// worker taking its values from there.
ordered_json withArguments(const ordered_json &arguments)
{
    return {{"command_vrg", arguments}};
}

DeviceStatus statusAt(const QString &ip, quint16 port)
{
    // Only the address is filled in. The port is stored as decimal text, so port 8081 becomes
    // "8081".
    DeviceStatus status;
    status.ip = ip;
    status.port = QString::number(port);
    return status;
}

// Expected text of one run_test_Thread message: the id, a newline, the result, and a newline. For
// example, message("a1b2c3d4e5", "1") gives "a1b2c3d4e5\n1\n".
QString message(const QString &id, const QByteArray &result)
{
    return id + '\n' + QString::fromLatin1(result) + '\n';
}

// "PATH BODY" of each request, in order.
QStringList posted(const HttpTestServer &server)
{
    // Built in arrival order, so a comparison also checks the order of the posts.
    QStringList requests;
    for (const ReceivedRequest &request : server.requests)
        requests << QString::fromLatin1(request.method + ' ' + request.path + ' ' + request.body);
    return requests;
}

// The server is destroyed when this returns, so the port it held is left with no listener, and
// connecting to it fails.
quint16 closedPort()
{
    HttpTestServer server;
    return server.port();
}

} // namespace

class ThreadForQTTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void eachCommandPostsItsBody_data();
    void eachCommandPostsItsBody();
    void firmwareHandOverNeedsUnlockErrorZero_data();
    void firmwareHandOverNeedsUnlockErrorZero();
    void resultIsTheReplyOnOneLineOrOne_data();
    void resultIsTheReplyOnOneLineOrOne();
    void batchWalksItsOwnListAndEndsOnce();
    void emptyListGivesOnlyEnd();
    void simulatedFleet();

private:
    // Runs one worker over ids and returns its messages, "END" included.
    QStringList run(const DeviceStatusMap &map, const QStringList &ids, int command, const ordered_json &vrg);

    // One directory for the whole test object, made the working directory in init so each run's
    // log.txt lands inside it.
    QTemporaryDir dir;
    // The working directory before init, put back by cleanup.
    QString previousDir;
};

void ThreadForQTTest::init()
{
    QVERIFY(dir.isValid());
    previousDir = QDir::currentPath();
    // log.txt is written in the working directory, so pointing that here keeps the log inside the
    // temporary directory.
    QVERIFY(QDir::setCurrent(dir.path())); // log.txt goes here
    // The directory is shared by all test functions, so an old log is removed first; otherwise
    // emptyListGivesOnlyEnd could see another test's file.
    QFile::remove("log.txt");
}

void ThreadForQTTest::cleanup()
{
    // Restores the working directory, so later tests and the test harness's own teardown do not
    // keep running inside the temporary directory.
    QDir::setCurrent(previousDir);
}

// Runs one worker to its end and returns its messages. The stand-in device
// lives on this thread, so the event loop turns while the worker runs.
QStringList ThreadForQTTest::run(const DeviceStatusMap &map, const QStringList &ids, int command, const ordered_json &vrg)
{
    // The task holds the map by pointer, so the map must outlive the worker; here both live until
    // the caller's comparison is done.
    ThreadForQT worker(nullptr, WorkerTask{&map, ids, command, vrg});
    // The spy is connected before start(), so even the first message cannot be missed.
    QSignalSpy messages(&worker, &ThreadForQT::run_test_Thread);
    worker.start();
    QElapsedTimer clock;
    clock.start();
    // Polls with qWait instead of blocking in wait() so this thread's event loop keeps serving the
    // test server; a blocking wait would leave every request unanswered. The loop gives up after
    // 60 s.
    while (!worker.isFinished() && clock.elapsed() < 60000)
        QTest::qWait(5);
    // Reaps the thread. If it is still running, the returned marker list fails whatever comparison
    // follows.
    if (!worker.wait(1000))
        return {"<worker still running>"};
    QStringList texts;
    // The first signal argument is the message text; "END" arrives as a message of its own.
    for (const QList<QVariant> &arguments : messages)
        texts << arguments.value(0).toString();
    return texts;
}

void ThreadForQTTest::eachCommandPostsItsBody_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<ordered_json>("vrg");
    QTest::addColumn<QStringList>("requests");

    // Expected requests use posted()'s "METHOD PATH BODY" form. The body is written with ", " and
    // ": " spacing and keeps deviceid before data.
    const QString head = QStringLiteral("POST /zeroconf/");
    const QString id = QStringLiteral(R"({"deviceid": "a1b2c3d4e5", "data": )");
    QTest::newRow("0 relay on") << 0 << noArguments << QStringList{head + "switch " + id + R"({"switch": "on"}})"};
    QTest::newRow("1 relay off") << 1 << noArguments << QStringList{head + "switch " + id + R"({"switch": "off"}})"};
    QTest::newRow("2 power-on stay") << 2 << noArguments << QStringList{head + "startup " + id + R"({"startup": "stay"}})"};
    QTest::newRow("3 power-on on") << 3 << noArguments << QStringList{head + "startup " + id + R"({"startup": "on"}})"};
    QTest::newRow("4 power-on off") << 4 << noArguments << QStringList{head + "startup " + id + R"({"startup": "off"}})"};
    // Both inching arguments pass through in the order given. Turning inching off still sends the
    // width.
    QTest::newRow("5 inching on") << 5 << withArguments({{"pulse", "on"}, {"pulseWidth", 2500}})
                                  << QStringList{head + "pulse " + id + R"({"pulse": "on", "pulseWidth": 2500}})"};
    QTest::newRow("5 inching off keeps its width") << 5 << withArguments({{"pulse", "off"}, {"pulseWidth", 500}})
                                  << QStringList{head + "pulse " + id + R"({"pulse": "off", "pulseWidth": 500}})"};
    QTest::newRow("6 Wi-Fi, SSID becomes ssid")
        << 6 << withArguments({{"SSID", "Caf\u00e9 \xe4\xb8\xad \xf0\x9f\x98\x80"}, {"password", "p\"w\\/x"}})
        << QStringList{head + "wifi " + id + R"({"ssid": "Caf\u00e9 \u4e2d \ud83d\ude00", "password": "p\"w\\/x"}})"};
    // Signal strength and info post an empty data object.
    QTest::newRow("7 signal, empty data sent") << 7 << noArguments
                                               << QStringList{head + "signal_strength " + id + "{}}"};
    QTest::newRow("8 info") << 8 << noArguments << QStringList{head + "info " + id + "{}}"};
    QTest::newRow("9 unlock, then flash")
        << 9 << withArguments({{"sha256sum", std::string(64, 'a')}, {"sever_ip", "192.168.1.5"}, {"sever_port", 776}})
        << QStringList{head + "ota_unlock " + id + "{}}",
                       head + "ota_flash " + id + R"({"downloadUrl": "http://192.168.1.5:776/i/morva.bin", "sha256sum": ")"
                           + QString(64, 'a') + "\"}}"};
}

void ThreadForQTTest::eachCommandPostsItsBody()
{
    QFETCH(int, command);
    QFETCH(ordered_json, vrg);
    QFETCH(QStringList, requests);

    HttpTestServer server;
    DeviceStatusMap map;
    map.store(deviceId, statusAt("127.0.0.1", server.port()));
    QCOMPARE(run(map, {deviceId}, command, vrg), QStringList({message(deviceId, R"({"error": 0})"), "END"}));
    QCOMPARE(posted(server), requests);
}

void ThreadForQTTest::firmwareHandOverNeedsUnlockErrorZero_data()
{
    QTest::addColumn<QByteArray>("unlockReply");
    QTest::addColumn<int>("posts");
    QTest::addColumn<QByteArray>("result");

    // The flash reply as the worker re-writes it; it is the result whenever the hand-over goes
    // ahead.
    const QByteArray flashed = R"({"error": 0, "stage": "flash"})";
    // Only an error member that is the number zero leads on to ota_flash; 0.0 counts as zero.
    QTest::newRow("error 0") << QByteArray(R"({"error":0})") << 2 << flashed;
    QTest::newRow("error 0.0 is zero too") << QByteArray(R"({"error":0.0})") << 2 << flashed;
    // Anything else stops after the unlock and reports the unlock reply instead: a non-zero
    // number, the text "0", false, or no error member at all.
    QTest::newRow("error 1") << QByteArray(R"({"error":1,"why":"locked"})") << 1 << QByteArray(R"({"error": 1, "why": "locked"})");
    QTest::newRow("error as text") << QByteArray(R"({"error":"0"})") << 1 << QByteArray(R"({"error": "0"})");
    QTest::newRow("error false") << QByteArray(R"({"error":false})") << 1 << QByteArray(R"({"error": false})");
    QTest::newRow("no error member") << QByteArray(R"({"seq":3})") << 1 << QByteArray(R"({"seq": 3})");
    // An unlock reply that is not JSON stops the run and reports "1".
    QTest::newRow("not JSON") << QByteArray("OK") << 1 << QByteArray("1");
}

void ThreadForQTTest::firmwareHandOverNeedsUnlockErrorZero()
{
    QFETCH(QByteArray, unlockReply);
    QFETCH(int, posts);
    QFETCH(QByteArray, result);

    HttpTestServer server;
    // Only the unlock path gets the row's reply. The flash request always gets the flash reply.
    server.answer = [&](const ReceivedRequest &request) {
        const bool unlock = request.path == "/zeroconf/ota_unlock";
        return Answer{Behaviour::Reply, unlock ? unlockReply : QByteArray(R"({"error":0,"stage":"flash"})"), 200, {}};
    };
    DeviceStatusMap map;
    map.store(deviceId, statusAt("127.0.0.1", server.port()));
    const ordered_json vrg = withArguments({{"sha256sum", std::string(64, 'f')}, {"sever_ip", "127.0.0.1"}, {"sever_port", 1080}});
    QCOMPARE(run(map, {deviceId}, 9, vrg), QStringList({message(deviceId, result), "END"}));
    QCOMPARE(server.requests.size(), posts);
    // The unlock is always posted first, whatever the reply.
    QCOMPARE(server.requests[0].path, QByteArray("/zeroconf/ota_unlock"));
}

void ThreadForQTTest::resultIsTheReplyOnOneLineOrOne_data()
{
    QTest::addColumn<Behaviour>("behaviour");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("result");

    // A reply spread over lines comes out on one line. Member order is kept, -67.50 is written as
    // -67.5, and 1e2 as 100.0.
    QTest::newRow("reply over lines, order and floats kept")
        << Behaviour::Reply << 200 << QByteArray("{\n  \"z\": 1,\n  \"error\": 0,\n  \"rssi\": -67.50,\n  \"a\": [1e2, {}]\n}")
        << QByteArray(R"({"z": 1, "error": 0, "rssi": -67.5, "a": [100.0, {}]})");
    // Non-ASCII is escaped, and "END" inside a text stays inside the result; only the separate
    // "END" message ends the list.
    QTest::newRow("non-ASCII and END inside a text")
        << Behaviour::Reply << 200 << QByteArray("{\"error\":0,\"ssid\":\"END \xc3\xa9\"}")
        << QByteArray(R"({"error": 0, "ssid": "END \u00e9"})");
    // The HTTP status does not matter: a JSON object body is reported even with status 500.
    QTest::newRow("status 500 with a JSON body") << Behaviour::Reply << 500 << QByteArray(R"({"error":500})")
                                                 << QByteArray(R"({"error": 500})");
    // Any body that is not a JSON object reports "1": text, an array, a bare number, or an empty
    // body.
    QTest::newRow("not JSON") << Behaviour::Reply << 200 << QByteArray("OK") << QByteArray("1");
    QTest::newRow("JSON, not an object") << Behaviour::Reply << 200 << QByteArray("[0]") << QByteArray("1");
    QTest::newRow("a bare zero") << Behaviour::Reply << 200 << QByteArray("0") << QByteArray("1");
    QTest::newRow("empty body") << Behaviour::Reply << 200 << QByteArray() << QByteArray("1");
    // An invalid UTF-8 byte in a text comes out as U+FFFD.
    QTest::newRow("invalid UTF-8 in a text") << Behaviour::Reply << 200 << QByteArray("{\"error\":0,\"x\":\"\xff\"}")
                                             << QByteArray(R"({"error": 0, "x": "\ufffd"})");
    // 500000 nested arrays inside the object report "1" instead of being written out.
    QTest::newRow("nested a million deep")
        << Behaviour::Reply << 200 << QByteArray("{\"a\":") + QByteArray(500000, '[') + QByteArray(500000, ']') + "}"
        << QByteArray("1");
    // The pad alone is 1 << 20 = 1048576 bytes, so the body is over 1 MiB and reports "1".
    QTest::newRow("over 1 MiB") << Behaviour::Reply << 200
                                << QByteArray("{\"error\":0,\"pad\":\"") + QByteArray(1 << 20, 'x') + "\"}"
                                << QByteArray("1");
    // Behaviour::Reset drops the connection; the reply and status are not used, and the result is
    // "1".
    QTest::newRow("connection reset") << Behaviour::Reset << 200 << QByteArray("{}") << QByteArray("1");
}

void ThreadForQTTest::resultIsTheReplyOnOneLineOrOne()
{
    QFETCH(Behaviour, behaviour);
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, result);

    HttpTestServer server;
    server.answer = [&](const ReceivedRequest &) { return Answer{behaviour, reply, status, {}}; };
    DeviceStatusMap map;
    map.store(deviceId, statusAt("127.0.0.1", server.port()));
    // Info (command 8) posts exactly one request, so the single message carries exactly that
    // reply's treatment.
    QCOMPARE(run(map, {deviceId}, 8, noArguments), QStringList({message(deviceId, result), "END"}));
}

// Each device's address is read at its turn: one that left is skipped
// without a message, one listed twice is served twice.
void ThreadForQTTest::batchWalksItsOwnListAndEndsOnce()
{
    HttpTestServer server;
    DeviceStatusMap map;
    // b is never stored, and a is listed twice. Expected: a, then d with "1" because nobody
    // listens, then a again. b and c give no message.
    const QStringList ids = {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "dddddddddd", "aaaaaaaaaa"};
    map.store("aaaaaaaaaa", statusAt("127.0.0.1", server.port()));
    map.store("cccccccccc", statusAt("127.0.0.1", server.port())); // leaves while a is served
    map.store("dddddddddd", statusAt("127.0.0.1", closedPort()));  // nobody listens
    // Every request erases c, so c is already gone when its turn comes after a's first post. The
    // default Answer replies {"error":0}.
    server.answer = [&](const ReceivedRequest &) {
        map.erase("cccccccccc");
        return Answer{};
    };
    const QStringList messages = run(map, ids, 0, noArguments);
    QCOMPARE(messages, QStringList({message("aaaaaaaaaa", R"({"error": 0})"), message("dddddddddd", "1"),
                                    message("aaaaaaaaaa", R"({"error": 0})"), "END"}));
    // Both requests are a's. d's connection is refused before anything is posted.
    QCOMPARE(server.requests.size(), 2);
}

void ThreadForQTTest::emptyListGivesOnlyEnd()
{
    DeviceStatusMap map;
    QCOMPARE(run(map, {}, 0, noArguments), QStringList({"END"}));
    // An empty list still emits "END" and writes no log file.
    QVERIFY(!QFile::exists("log.txt"));
}

// The real simulator: what arrives there byte for byte, and how each kind
// of device answer comes out.
void ThreadForQTTest::simulatedFleet()
{
    QProcess sim;
    // The simulator's stderr goes to the test's own, while stdout is read for its ready line.
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Four devices with no drift; every received body is recorded to record.jsonl. Faults: device
    // 1 answers non-JSON, device 2 answers status 500, device 3 refuses.
    sim.start(qEnvironmentVariable("TESK_BUILD_DIR") + "/tools/tesk-sim",
              {"--count", "4", "--drift", "0", "--record", dir.filePath("record.jsonl"), "--fault", "1:notjson",
               "--fault", "2:http500", "--fault", "3:refuse"});
    QVERIFY(sim.waitForStarted());
    QVERIFY(sim.waitForReadyRead(30000));
    // No command is sent until the simulator reports all four devices ready.
    QCOMPARE(sim.readLine(), QByteArray("tesk-sim: 4 devices ready\n"));

    DeviceStatusMap map;
    QStringList ids;
    for (int index = 0; index < 4; ++index) {
        // Each index yields the id, address and port the simulator serves, so the map points at
        // the real simulated devices.
        const DeviceIdentity device = DeviceIdentity::forIndex(index, QHostAddress("127.0.0.2"), 8081);
        map.store(device.id, statusAt(device.address.toString(), device.port));
        ids << device.id;
    }
    // Relay off to all four devices: four messages and then "END".
    const QStringList switched = run(map, ids, 1, noArguments);
    QCOMPARE(switched.size(), 5);
    const auto resultOf = [&](int index) {
        // The result is the second line of a message. Parsing without exceptions makes a malformed
        // result fail the check instead of throwing.
        return ordered_json::parse(switched[index].section('\n', 1, 1).toStdString(), nullptr, false);
    };
    QVERIFY2(succeeded(resultOf(0)), qPrintable(switched[0]));
    // Device 1's "OK" reply is not JSON, so it reports "1".
    QCOMPARE(switched[1], message(ids[1], "1"));           // "OK"
    QVERIFY2(resultOf(2).is_object(), qPrintable(switched[2])); // status 500, JSON body
    QCOMPARE(switched[3], message(ids[3], "1"));           // refused
    QCOMPARE(switched[4], QString("END"));

    // The password holds a quote, a slash and a non-ASCII character, to check both the escaping on
    // the wire and the masking in the log.
    const std::string password = "s3cr\"t/\xe5\xaf\x86";
    const QStringList moved = run(map, {ids[0]}, 6, withArguments({{"SSID", "Home \xf0\x9f\x8f\xa0"}, {"password", password}}));
    QVERIFY2(moved.size() == 2 && succeeded(ordered_json::parse(moved[0].section('\n', 1, 1).toStdString())),
             qPrintable(moved.join('|')));

    // The simulator is stopped before its record is read.
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
    QFile record(dir.filePath("record.jsonl"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QList<QByteArray> bodies;
    // Each non-empty line is a JSON object whose bodyBase64 member holds one received body.
    for (const QByteArray &line : record.readAll().split('\n')) {
        if (!line.isEmpty())
            bodies << QByteArray::fromBase64(QByteArray::fromStdString(
                ordered_json::parse(line.toStdString())["bodyBase64"].get<std::string>()));
    }
    // Three switch bodies from devices 0 to 2 plus the Wi-Fi body.
    QCOMPARE(bodies.size(), 4); // the refusing device got nothing
    const QByteArray wifiBody = QByteArray(R"({"deviceid": ")") + ids[0].toLatin1()
        + R"(", "data": {"ssid": "Home \ud83c\udfe0", "password": "s3cr\"t/\u5bc6"}})";
    QCOMPARE(bodies.last(), wifiBody);

    QFile log("log.txt");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    // The log must show the password masked, and the password text must appear neither in the log
    // nor in the messages.
    QVERIFY(logged.contains(R"("password": "********"})"));
    QVERIFY(!logged.contains("s3cr"));
    QVERIFY(!moved.join('|').contains("s3cr"));
}

QTEST_GUILESS_MAIN(ThreadForQTTest)
#include "tst_threadforqt.moc"
