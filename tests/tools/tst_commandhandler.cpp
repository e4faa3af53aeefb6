/*
 * Tests a simulated device's command handling at two levels: directly through
 * CommandHandler::handle on a DeviceState, and over a real socket through a SimDevice that goes
 * online on a loopback address. The data-driven cases check that each zeroconf command accepts
 * only exactly shaped bodies and that rejected requests leave the announced state and sequence
 * number unchanged. They also check that a flash needs a prior unlock and a download URL reachable
 * from the device's own network, and that malformed HTTP gets the right status line. Everything
 * runs on one thread, so each socket wait spins the event loop.
 */
#include "commandhandler.h"
#include "deviceidentity.h"
#include "simdevice.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Must equal the deviceid that body() writes, or every good case would be refused as aimed at
// another device.
const QString deviceId = QStringLiteral("a1b2c3d4e5");
// A device on a test LAN's host; it may fetch from loopback and that LAN.
const QHostAddress lanDevice(QStringLiteral("10.77.1.10"));

QByteArray body(const QByteArray &data)
{
    // The data text is pasted in raw, so rows can pass invalid JSON, non-objects or broken bytes
    // on purpose.
    return "{\"deviceid\": \"a1b2c3d4e5\", \"data\": " + data + "}";
}

quint16 freePort(const QHostAddress &address)
{
    QTcpServer probe;
    // Listening on port 0 lets the system pick a free port; the probe closes on return, so the
    // port is free but not reserved, and a failed listen gives 0.
    return probe.listen(address) ? probe.serverPort() : 0;
}

// Sends `request` in two pieces with a pause between them, as a slow
// network would, and returns whatever comes back before the close. The
// device runs in this thread, so every wait spins the event loop.
QByteArray exchange(const QHostAddress &address, quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    // The spy exists before connecting, so a close from the device cannot be missed.
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    socket.connectToHost(address, port);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 2000))
        return {};
    // For an odd length the second piece is one byte longer.
    const int half = request.size() / 2;
    socket.write(request.left(half));
    QTest::qWait(50);
    socket.write(request.mid(half));
    // Returns after the device closes or after 3 s, and the reply is read either way.
    closed.wait(3000);
    return socket.readAll();
}

} // namespace

class TestCommandHandler : public QObject
{
    Q_OBJECT
private slots:
    void strictBodies_data();
    void strictBodies();
    void flashNeedsUnlock();
    void downloadStaysInTheDevicesWorld_data();
    void downloadStaysInTheDevicesWorld();
    void httpRoundTrip_data();
    void httpRoundTrip();
};

void TestCommandHandler::strictBodies_data()
{
    // The expected error must appear both in outcome.error and as "error" in the reply JSON.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("error");
    // Good commands: a piece of the announced state or of the reply that
    // shows they took effect. Rejected ones must leave the state alone.
    QTest::addColumn<QByteArray>("data1Contains");
    // An empty value in either contains column means that check is skipped.
    QTest::addColumn<QByteArray>("replyContains");

    const QByteArray sw = "/zeroconf/switch";
    // A fresh state has seq 1, so an accepted command answers with seq 2, while the rejected row
    // below keeps seq 1.
    QTest::newRow("switch on") << sw << body(R"({"switch": "on"})") << 0 << QByteArray(R"("switch":"on")") << QByteArray(R"({"seq":2,"error":0})");
    QTest::newRow("switch off") << sw << body(R"({"switch": "off"})") << 0 << QByteArray(R"("switch":"off")") << QByteArray();
    // Command values are matched with their exact case.
    QTest::newRow("switch upper case") << sw << body(R"({"switch": "ON"})") << 400 << QByteArray() << QByteArray(R"({"seq":1,"error":400})");
    QTest::newRow("switch as boolean") << sw << body(R"({"switch": true})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("switch extra member") << sw << body(R"({"switch": "on", "x": 1})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("switch empty data") << sw << body("{}") << 400 << QByteArray() << QByteArray();
    QTest::newRow("other device") << sw << QByteArray(R"({"deviceid": "a1b2c3d4e6", "data": {"switch": "on"}})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("no deviceid") << sw << QByteArray(R"({"data": {"switch": "on"}})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("numeric deviceid") << sw << QByteArray(R"({"deviceid": 1, "data": {"switch": "on"}})") << 400 << QByteArray() << QByteArray();
    // The envelope takes exactly deviceid and data; any further top-level member is refused.
    QTest::newRow("extra top member") << sw << QByteArray(R"({"deviceid": "a1b2c3d4e5", "data": {"switch": "on"}, "seq": 1})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("data not object") << sw << body(R"("on")") << 400 << QByteArray() << QByteArray();
    QTest::newRow("not json") << sw << QByteArray("switch=on") << 400 << QByteArray() << QByteArray();
    // The envelope prefix is 35 bytes, so left(40) ends five bytes into the data object, inside
    // the "switch" key.
    QTest::newRow("truncated json") << sw << body(R"({"switch": "on")").left(40) << 400 << QByteArray() << QByteArray();
    QTest::newRow("json array") << sw << QByteArray(R"(["a1b2c3d4e5"])") << 400 << QByteArray() << QByteArray();
    QTest::newRow("empty body") << sw << QByteArray() << 400 << QByteArray() << QByteArray();
    // The JSON shape is right but the bytes are not valid UTF-8, which still counts as a bad
    // request.
    QTest::newRow("invalid utf-8") << sw << body("{\"switch\": \"o\xff\"}") << 400 << QByteArray() << QByteArray();

    const QByteArray st = "/zeroconf/startup";
    QTest::newRow("startup stay") << st << body(R"({"startup": "stay"})") << 0 << QByteArray(R"("startup":"stay")") << QByteArray();
    QTest::newRow("startup on") << st << body(R"({"startup": "on"})") << 0 << QByteArray(R"("startup":"on")") << QByteArray();
    // Only the listed startup values are taken; "keep" is not one of them.
    QTest::newRow("startup keep") << st << body(R"({"startup": "keep"})") << 400 << QByteArray() << QByteArray();

    const QByteArray pu = "/zeroconf/pulse";
    QTest::newRow("pulse on 2.5 s") << pu << body(R"({"pulse": "on", "pulseWidth": 2500})") << 0 << QByteArray(R"("pulse":"on","pulseWidth":2500)") << QByteArray();
    QTest::newRow("pulse off 500") << pu << body(R"({"pulse": "off", "pulseWidth": 500})") << 0 << QByteArray(R"("pulse":"off","pulseWidth":500)") << QByteArray();
    // Widths are whole multiples of 500 from 500 up to 3599500, one step below an hour; 3600000,
    // 0, negative values, 1234, a fraction-written 500.0, a string, and 2^64 are all refused.
    QTest::newRow("pulse longest") << pu << body(R"({"pulse": "on", "pulseWidth": 3599500})") << 0 << QByteArray(R"("pulseWidth":3599500)") << QByteArray();
    QTest::newRow("pulse one hour") << pu << body(R"({"pulse": "on", "pulseWidth": 3600000})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("pulse zero") << pu << body(R"({"pulse": "on", "pulseWidth": 0})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("pulse negative") << pu << body(R"({"pulse": "on", "pulseWidth": -500})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("pulse not half seconds") << pu << body(R"({"pulse": "on", "pulseWidth": 1234})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("pulse fraction") << pu << body(R"({"pulse": "on", "pulseWidth": 500.0})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("pulse width text") << pu << body(R"({"pulse": "on", "pulseWidth": "500"})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("pulse huge") << pu << body(R"({"pulse": "on", "pulseWidth": 18446744073709551616})") << 400 << QByteArray() << QByteArray();
    // Both members are needed even when the pulse is off.
    QTest::newRow("pulse without width") << pu << body(R"({"pulse": "off"})") << 400 << QByteArray() << QByteArray();

    const QByteArray wi = "/zeroconf/wifi";
    // Escapes, including a surrogate pair, must parse and be accepted.
    QTest::newRow("wifi escaped text") << wi << body(R"({"ssid": "Caf\u00e9 \ud83d\ude00", "password": "a\"b\\c/d"})") << 0 << QByteArray() << QByteArray(R"({"seq":2,"error":0})");
    QTest::newRow("wifi empty texts") << wi << body(R"({"ssid": "", "password": ""})") << 0 << QByteArray() << QByteArray();
    QTest::newRow("wifi numeric ssid") << wi << body(R"({"ssid": 5, "password": "x"})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("wifi upper-case SSID") << wi << body(R"({"SSID": "n", "password": "x"})") << 400 << QByteArray() << QByteArray();

    // The reported strength, -40, is the same value that appears as rssi in data1 at the end of
    // httpRoundTrip.
    QTest::newRow("signal") << QByteArray("/zeroconf/signal_strength") << body("{}") << 0 << QByteArray() << QByteArray(R"("data":{"signalStrength":-40})");
    QTest::newRow("signal with data") << QByteArray("/zeroconf/signal_strength") << body(R"({"x": 1})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("info") << QByteArray("/zeroconf/info") << body("{}") << 0 << QByteArray() << QByteArray(R"("deviceid":"a1b2c3d4e5")");
    // The data member is needed even for commands that take no data.
    QTest::newRow("info without data") << QByteArray("/zeroconf/info") << QByteArray(R"({"deviceid": "a1b2c3d4e5"})") << 400 << QByteArray() << QByteArray();
    QTest::newRow("unlock") << QByteArray("/zeroconf/ota_unlock") << body("{}") << 0 << QByteArray() << QByteArray();

    const QByteArray fl = "/zeroconf/ota_flash";
    // A digest of 64 lower-case hex characters, the shape of a SHA-256 hex digest.
    const QByteArray sha(64, 'a');
    // Only this row and the LAN one get 403: the other flash rows below are just as locked yet get
    // 400, so the body and URL checks come before the lock check.
    QTest::newRow("flash while locked") << fl << body(R"({"downloadUrl": "http://127.0.0.1:776/i/morva.bin", "sha256sum": ")" + sha + "\"}") << 403 << QByteArray() << QByteArray();
    QTest::newRow("flash from outside the test worlds") << fl << body(R"({"downloadUrl": "http://192.168.1.5:776/i/morva.bin", "sha256sum": ")" + sha + "\"}") << 400 << QByteArray() << QByteArray();
    QTest::newRow("flash from the test LAN while locked") << fl << body(R"({"downloadUrl": "http://10.77.0.1:1080/i/morva.bin", "sha256sum": ")" + sha + "\"}") << 403 << QByteArray() << QByteArray();
    QTest::newRow("flash https") << fl << body(R"({"downloadUrl": "https://127.0.0.1:776/i/morva.bin", "sha256sum": ")" + sha + "\"}") << 400 << QByteArray() << QByteArray();
    QTest::newRow("flash upper-case digest") << fl << body(R"({"downloadUrl": "http://127.0.0.1:776/i/morva.bin", "sha256sum": ")" + sha.toUpper() + "\"}") << 400 << QByteArray() << QByteArray();
    QTest::newRow("flash short digest") << fl << body(R"({"downloadUrl": "http://127.0.0.1:776/i/morva.bin", "sha256sum": ")" + sha.left(63) + "\"}") << 400 << QByteArray() << QByteArray();

    QTest::newRow("unknown path") << QByteArray("/zeroconf/reboot") << body("{}") << 404 << QByteArray() << QByteArray(R"({"seq":1,"error":404})");
    // The path is matched whole, so a query string makes it unknown.
    QTest::newRow("path with query") << QByteArray("/zeroconf/info?x=1") << body("{}") << 404 << QByteArray() << QByteArray();
}

void TestCommandHandler::strictBodies()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, request);
    QFETCH(int, error);
    QFETCH(QByteArray, data1Contains);
    QFETCH(QByteArray, replyContains);

    // A fresh state for every row: seq 1 and no unlock given.
    DeviceState state = DeviceState::initial(0, deviceId);
    const QByteArray before = state.data1();
    CommandHandler handler(state, lanDevice);
    const CommandOutcome outcome = handler.handle("POST", path, request);

    QCOMPARE(outcome.error, error);
    // parse throws on anything that is not JSON, so even error replies must be JSON.
    const auto reply = nlohmann::json::parse(outcome.reply.toStdString());
    QCOMPARE(reply["error"].get<int>(), error);
    if (!replyContains.isEmpty())
        QVERIFY2(outcome.reply.contains(replyContains), outcome.reply.constData());
    if (!data1Contains.isEmpty())
        QVERIFY2(state.data1().contains(data1Contains), state.data1().constData());
    // A rejected command must leave data1 byte for byte as it was, seq at 1, and no effect for the
    // caller to carry out.
    if (error != 0) {
        QCOMPARE(state.data1(), before);
        QCOMPARE(state.seq, 1u);
        QCOMPARE(int(outcome.effect), int(CommandOutcome::Effect::None));
    }
}

void TestCommandHandler::flashNeedsUnlock()
{
    DeviceState state = DeviceState::initial(0, deviceId);
    CommandHandler handler(state, lanDevice);
    const QByteArray flash = body(R"({"downloadUrl": "http://127.0.0.1:1080/i/morva.bin", "sha256sum": ")"
                                  + QByteArray(64, '0') + "\"}");

    // locked is the 403 that strictBodies expects for a flash before unlock.
    QCOMPARE(handler.handle("POST", "/zeroconf/ota_flash", flash).error, int(CommandHandler::locked));
    QCOMPARE(handler.handle("POST", "/zeroconf/ota_unlock", body("{}")).error, 0);
    // After the unlock the same body is accepted; the handler only hands back the URL and digest
    // as an effect, and carrying out the flash is left to its caller.
    const CommandOutcome accepted = handler.handle("POST", "/zeroconf/ota_flash", flash);
    QCOMPARE(accepted.error, 0);
    QCOMPARE(int(accepted.effect), int(CommandOutcome::Effect::FlashRequested));
    QCOMPARE(accepted.downloadUrl, QUrl(QStringLiteral("http://127.0.0.1:1080/i/morva.bin")));
    QCOMPARE(accepted.sha256, QByteArray(64, '0'));
    // The unlock is spent, and a device that is flashing takes no new unlock.
    QCOMPARE(handler.handle("POST", "/zeroconf/ota_flash", flash).error, int(CommandHandler::locked));
    QCOMPARE(handler.handle("POST", "/zeroconf/ota_unlock", body("{}")).error, int(CommandHandler::locked));
}

void TestCommandHandler::downloadStaysInTheDevicesWorld_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("taken");

    // A loopback device may fetch only from loopback, a device on 10.77.1.x from its LAN's server
    // or loopback, and 10.78 is outside both.
    QTest::newRow("loopback device, loopback PC") << "127.0.0.2" << "127.0.0.1" << true;
    QTest::newRow("loopback device, test LAN PC") << "127.0.0.2" << "10.77.0.1" << false;
    QTest::newRow("LAN device, its LAN's PC") << "10.77.1.10" << "10.77.0.1" << true;
    QTest::newRow("LAN device, loopback PC") << "10.77.1.10" << "127.0.0.1" << true;
    QTest::newRow("LAN device, another network") << "10.77.1.10" << "10.78.0.1" << false;
}

// Where a flash sends the device is where it connects to: never beyond
// the world it lives in.
void TestCommandHandler::downloadStaysInTheDevicesWorld()
{
    QFETCH(QString, device);
    QFETCH(QString, server);
    QFETCH(bool, taken);

    DeviceState state = DeviceState::initial(0, deviceId);
    CommandHandler handler(state, QHostAddress(device));
    // Unlocking first means a refused row fails on the address rule with 400, not on the lock with
    // 403.
    QCOMPARE(handler.handle("POST", "/zeroconf/ota_unlock", body("{}")).error, 0);
    const CommandOutcome outcome = handler.handle(
            "POST", "/zeroconf/ota_flash",
            body(R"({"downloadUrl": "http://)" + server.toLatin1() + R"(:1080/i/morva.bin", "sha256sum": ")"
                 + QByteArray(64, '0') + "\"}"));
    QCOMPARE(outcome.error, taken ? 0 : int(CommandHandler::badRequest));
    QCOMPARE(outcome.effect == CommandOutcome::Effect::FlashRequested, taken);
}

void TestCommandHandler::httpRoundTrip_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("replyBody");

    const QByteArray command = body(R"({"switch": "off"})");
    // exchange splits this request at half its length, so the device must assemble the request
    // from two reads.
    QTest::newRow("command in two pieces")
        << "POST /zeroconf/switch HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(command.size())
               + "\r\n\r\n" + command
        << QByteArray("HTTP/1.1 200 OK") << QByteArray(R"({"seq":2,"error":0})");
    // GET is refused with 405, and that body still carries the unchanged seq 1.
    QTest::newRow("get") << QByteArray("GET /zeroconf/info HTTP/1.1\r\n\r\n")
                         << QByteArray("HTTP/1.1 405 ") << QByteArray(R"({"seq":1,"error":405})");
    // When the head or its length cannot be parsed, the reply body holds only the error code, with
    // no seq.
    QTest::newRow("garbage head") << QByteArray("\x01\x02 nonsense\r\n\r\n")
                                  << QByteArray("HTTP/1.1 400 ") << QByteArray(R"({"error":400})");
    QTest::newRow("bad length") << QByteArray("POST /zeroconf/info HTTP/1.1\r\nContent-Length: -5\r\n\r\n")
                                << QByteArray("HTTP/1.1 400 ") << QByteArray(R"({"error":400})");
    // A declared length of 99999999 is refused with 413 even though no body follows.
    QTest::newRow("huge length") << QByteArray("POST /zeroconf/info HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n")
                                 << QByteArray("HTTP/1.1 413 ") << QByteArray(R"({"error":413})");
}

void TestCommandHandler::httpRoundTrip()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, replyBody);

    DeviceIdentity identity;
    identity.id = deviceId;
    identity.address = QHostAddress(QStringLiteral("127.0.0.2"));
    identity.port = freePort(identity.address);
    SimDevice device(identity, {}, nullptr);
    // Counts announcements: only the accepted command should lead to a new TXT record set, exactly
    // once.
    QSignalSpy txt(&device, &SimDevice::txtChanged);
    QString error;
    QVERIFY2(device.goOnline(&error), qPrintable(error));

    const QByteArray reply = exchange(identity.address, identity.port, request);
    QVERIFY2(reply.startsWith(statusLine), reply.constData());
    // Prefixing the blank line makes the check require that the body is exactly replyBody.
    QVERIFY2(reply.endsWith("\r\n\r\n" + replyBody), reply.constData());
    if (statusLine.contains(" 200 ")) {
        QCOMPARE(txt.count(), 1);
        // The signal's first argument is the list of TXT records, and one must be this data1 byte
        // for byte, member order included.
        QVERIFY(txt.first().first().value<QList<QByteArray>>().contains(R"(data1={"switch":"off","startup":"off","pulse":"off","pulseWidth":500,"rssi":-40})"));
    } else {
        QCOMPARE(txt.count(), 0);
    }
}

QTEST_GUILESS_MAIN(TestCommandHandler)
#include "tst_commandhandler.moc"
