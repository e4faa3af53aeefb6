// tesk-cli against a simulated fleet in the isolated world: what it lists
// and watches, what it sends (byte for byte what the window sends), what it
// prints and how it exits, and where a Wi-Fi password never shows.
#include "avahiengine.h"
#include "clirunner.h"
#include "deviceidentity.h"
#include "devicestate.h"
#include "mainwindow.h"
#include "modalwatcher.h"
#include "settimedialog.h"
#include "simclient.h"
#include "widgetprobe.h"
#include "wifidialog.h"

#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpSocket>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <functional>

using nlohmann::ordered_json;

namespace {

// Four simulated devices are started; the one at silentIndex is started with the "silent" fault,
// and the cases below expect its commands to end in "error".
constexpr int fleetSize = 4;
constexpr int silentIndex = 2;

DeviceIdentity device(int index)
{
    return DeviceIdentity::forIndex(index, QHostAddress(QStringLiteral("127.0.0.2")), 8081);
}

QString idOf(int index)
{
    return device(index).id;
}

// True when a TCP connection to the device completes within 500 ms.
bool acceptsConnections(const DeviceIdentity &identity)
{
    QTcpSocket socket;
    socket.connectToHost(identity.address, identity.port);
    return socket.waitForConnected(500);
}

// A device told to join its own network again leaves for a moment and
// comes back. A command sent to it before it is back would find it away (a
// fresh browse may even list it for a second after it has said goodbye), so
// cases that use it next wait for this.
bool rejoins(const DeviceIdentity &identity)
{
    // Polls every 50 ms until the device's listening state matches, giving false once limitMs has
    // passed.
    const auto waitUntil = [&](bool listening, int limitMs) {
        QElapsedTimer clock;
        clock.start();
        while (acceptsConnections(identity) != listening) {
            if (clock.elapsed() > limitMs)
                return false;
            QTest::qWait(50);
        }
        return true;
    };
    // The device must first stop listening within 5 s, then listen again within 10 s; one that
    // never goes away fails here.
    return waitUntil(false, 5000) && waitUntil(true, 10000);
}

// An unopenable or absent file gives an empty array, so an empty request log reads as no requests.
QByteArray readAll(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "ID STATUS" of each result line, text or JSON, and whether its reply fits
// the status: an object with "error" 0, or the failure result 1.
// An image of `size` bytes whose flash-mode byte is `mode` (3: DOUT).
QByteArray image(int size, char mode)
{
    // Bytes follow i × 7 mod 251, a pattern repeating every 251 bytes; byte 40, for one, is 280
    // mod 251 = 29.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 % 251);
    // Set after the fill so the mode byte is the one asked for.
    bytes[2] = mode;
    return bytes;
}

// Each line is parsed without exceptions; in JSON mode id, status and reply are its fields, in
// text mode the first two words and the rest parsed as JSON. A success fits only with an object
// whose "error" is 0, any other status only with the reply 1, so "X succeed {"error": 0}" gives "X
// succeed" and keeps repliesFit true.
QStringList outcomes(const QStringList &lines, bool json, bool *repliesFit)
{
    QStringList seen;
    *repliesFit = true;
    for (const QString &line : lines) {
        QString id, status;
        ordered_json reply;
        if (json) {
            const ordered_json object = ordered_json::parse(line.toStdString(), nullptr, false);
            id = QString::fromStdString(object.value("id", ""));
            status = QString::fromStdString(object.value("status", ""));
            reply = object.value("reply", ordered_json());
        } else {
            id = line.section(' ', 0, 0);
            status = line.section(' ', 1, 1);
            reply = ordered_json::parse(line.section(' ', 2).toStdString(), nullptr, false);
        }
        // One line that does not fit makes repliesFit false, but every line is still collected.
        const bool fits = status == "succeed" ? reply.is_object() && reply.value("error", -1) == 0 : reply == 1;
        *repliesFit = *repliesFit && fits;
        seen << id + ' ' + status;
    }
    return seen;
}

} // namespace

// One simulated fleet and one request log serve every case; QtTest runs the slots in declared
// order, so earlier cases leave devices in the state later ones meet.
class CliEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void listMatchesTheFleet_data();
    void listMatchesTheFleet();
    void resultsAndExitStatus_data();
    void resultsAndExitStatus();
    void requestsMatchTheWindow();
    void watchShowsComingChangeAndGoing();
    void wifiPasswordStaysHidden_data();
    void wifiPasswordStaysHidden();
    // Last: a flashed device restarts.
    void flashFetchesTheImage_data();
    void flashFetchesTheImage();

private:
    // Runs tesk-cli inside the temporary folder, so files it writes, such as log.txt, land next to
    // the request log.
    CliRun cli(const QStringList &arguments, const QByteArray &input = {})
    {
        return CliRun::run(arguments, dir.path(), input);
    }
    // The requests the fleet received, in order, as "DEVICE PATH BODY".
    QStringList recorded() const;

    // Holds the request log, password file, images and log.txt for the whole run.
    QTemporaryDir dir;
    // The fleet's process, started in initTestCase and stopped in cleanupTestCase.
    QProcess sim;
};

void CliEndToEndTest::initTestCase()
{
    QVERIFY(dir.isValid());
    // The simulator records each request it receives into requests.jsonl; startup must end with
    // the ready line naming all four devices.
    QCOMPARE(SimClient::startFleet(sim, SimClient::simulatorPath(),
                                   {"--count", QString::number(fleetSize), "--drift", "0", "--fault",
                                    QStringLiteral("%1:silent").arg(silentIndex), "--record",
                                    dir.filePath("requests.jsonl")}),
             QStringLiteral("tesk-sim: %1 devices ready").arg(fleetSize));
}

void CliEndToEndTest::cleanupTestCase()
{
    SimClient::stopFleet(sim);
}

// Rereads the whole log on each call; callers take its size before a run and mid(before) after,
// which holds because the log only grows.
QStringList CliEndToEndTest::recorded() const
{
    QStringList requests;
    for (const QByteArray &line : readAll(dir.filePath("requests.jsonl")).split('\n')) {
        const ordered_json request = ordered_json::parse(line.toStdString(), nullptr, false);
        // Lines that are not JSON objects, such as the empty one after the final newline, are
        // skipped; the body is decoded from base64 so it compares as sent.
        if (request.is_object())
            requests << QString::fromStdString(request["device"].get<std::string>() + ' '
                                               + request["path"].get<std::string>() + ' '
                                               + QByteArray::fromBase64(QByteArray::fromStdString(
                                                     request["bodyBase64"].get<std::string>()))
                                                     .toStdString());
    }
    return requests;
}

void CliEndToEndTest::listMatchesTheFleet_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("table") << false;
    QTest::newRow("json") << true;
}

// This runs first, so every device still holds its initial state; the expected row for each device
// comes from DeviceState::initial.
void CliEndToEndTest::listMatchesTheFleet()
{
    QFETCH(bool, json);

    QStringList arguments{"list", "--wait", "3"};
    if (json)
        arguments << "--json";
    const CliRun run = cli(arguments);
    QCOMPARE(run.exitCode, 0);

    // What each simulated device is: its place and its first state.
    QMap<QString, QString> expected;
    for (int i = 0; i < fleetSize; ++i) {
        const DeviceIdentity identity = device(i);
        const DeviceState state = DeviceState::initial(i, identity.id);
        // The order of fields here sets both the JSON text and the table's column order; strings
        // print bare and numbers as dumped, so port 8081 becomes "8081".
        const ordered_json object = {{"id", identity.id.toStdString()},
                                     {"ip", identity.address.toString().toStdString()},
                                     {"port", identity.port},
                                     {"switch", state.switchOn ? "on" : "off"},
                                     {"startup", state.startup.toStdString()},
                                     {"pulse", state.pulseOn ? "on" : "off"},
                                     {"pulseWidth", state.pulseWidth},
                                     {"rssi", state.rssi}};
        QStringList cells;
        for (const auto &[field, value] : object.items())
            cells << (value.is_string() ? QString::fromStdString(value.get<std::string>())
                                        : QString::fromStdString(value.dump()));
        expected[identity.id] = json ? QString::fromStdString(object.dump()) : cells.join(' ');
    }

    QStringList rows = run.lines;
    if (!json) {
        // The header row is checked by its words, then dropped, leaving one row per device.
        QCOMPARE(rows.value(0).split(' ', Qt::SkipEmptyParts),
                 QStringList({"ID", "IP", "PORT", "SWITCH", "STARTUP", "PULSE", "PULSEWIDTH", "RSSI"}));
        rows.removeFirst();
    }
    QMap<QString, QString> listed;
    for (const QString &row : rows) {
        if (json) {
            const ordered_json object = ordered_json::parse(row.toStdString(), nullptr, false);
            listed[QString::fromStdString(object.value("id", ""))] = QString::fromStdString(object.dump());
        } else {
            // Runs of spaces are collapsed, so column padding in the table does not matter.
            listed[row.section(' ', 0, 0)] = row.split(' ', Qt::SkipEmptyParts).join(' ');
        }
    }
    // Checked besides the map, since two rows with the same id would collapse into one map entry.
    QCOMPARE(rows.size(), fleetSize);
    QCOMPARE(listed, expected);
}

void CliEndToEndTest::resultsAndExitStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("results"); // "ID STATUS", in order unless sorted
    QTest::addColumn<bool>("sorted");
    QTest::addColumn<QString>("message");      // what standard error must name

    const QString a = idOf(0), b = idOf(1), silent = idOf(silentIndex);
    // Exit 0 when all succeed, 1 when some device fails, 2 when the run is refused; "--all" gives
    // no fixed order, so that row compares sorted.
    QTest::newRow("one device") << QStringList{"on", a} << 0 << QStringList{a + " succeed"} << false << QString();
    QTest::newRow("named, in the order given")
        << QStringList{"signal", b, a, "--json"} << 0 << QStringList{b + " succeed", a + " succeed"} << false
        << QString();
    QTest::newRow("all, one silent")
        << QStringList{"off", "--all", "--json"} << 1
        << QStringList{a + " succeed", b + " succeed", silent + " error", idOf(3) + " succeed"} << true << QString();
    QTest::newRow("named, one silent")
        << QStringList{"info", silent, a} << 1 << QStringList{silent + " error", a + " succeed"} << false
        << QString();
    // An unknown ID refuses the whole run: exit 2, no result lines, its name in standard error and
    // no request to the known device either.
    QTest::newRow("unknown ID sends nothing")
        << QStringList{"info", a, "nosuchdev9", "--wait", "1"} << 2 << QStringList{} << false
        << QStringLiteral("nosuchdev9");
}

void CliEndToEndTest::resultsAndExitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, results);
    QFETCH(bool, sorted);
    QFETCH(QString, message);

    const int before = recorded().size();
    const CliRun run = cli(arguments);
    QCOMPARE(run.exitCode, exitCode);
    bool repliesFit = false;
    // Lines are read as JSON only when the run asked for "--json".
    QStringList seen = outcomes(run.lines, arguments.contains("--json"), &repliesFit);
    QVERIFY2(repliesFit, qPrintable(run.lines.join('\n')));
    if (sorted) {
        seen.sort();
        results.sort();
    }
    QCOMPARE(seen, results);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // One request per device listed, none when the run was refused.
    QCOMPARE(recorded().size() - before, results.size());
}

// Each command is first given through the window with its dialogs filled and confirmed, then
// through tesk-cli to the same device, and the two recorded requests must be identical.
void CliEndToEndTest::requestsMatchTheWindow()
{
    QVERIFY(QDir::setCurrent(dir.path())); // the window's log.txt
    MainWindow window(std::make_unique<AvahiEngine>());
    auto *table = window.findChild<QTableWidget *>("tableWidget");
    const QString id = idOf(0);
    // The device must first appear in the window's table through a browse; clicking its row
    // selects it as the target of the buttons.
    QTRY_VERIFY_WITH_TIMEOUT(WidgetProbe::rowOf(table, id) >= 0, 15000);
    emit table->cellClicked(WidgetProbe::rowOf(table, id), 0);

    // Blanks, non-ASCII letters, an emoji, a quote and a backslash, so both paths must encode the
    // same text the same way; tesk-cli gets it as UTF-8 on standard input with a newline.
    const QString password = QString::fromUtf8(" pässwörd 家 😀 \"q\\ ");
    using Fill = std::function<void(QWidget *)>;
    // One minute, two seconds and the half second: 60000 + 2000 + 500 = 62500, the width given to
    // tesk-cli.
    const Fill inchingOn = [](QWidget *dialog) {
        dialog->findChild<QLineEdit *>("minute")->setText("1");
        dialog->findChild<QLineEdit *>("second")->setText("2");
        dialog->findChild<QRadioButton *>("rb11")->click();
        dialog->findChild<QRadioButton *>("rb01")->click();
    };
    const Fill inchingOff = [](QWidget *dialog) {
        dialog->findChild<QLineEdit *>("minute")->setText("x"); // not read with inching off
        dialog->findChild<QRadioButton *>("rb02")->click();
    };
    const Fill wifi = [&](QWidget *dialog) {
        // The network the device is on: it leaves to rejoin it, and comes back.
        dialog->findChild<QLineEdit *>("SSIDName")->setText("SimLAN");
        dialog->findChild<QLineEdit *>("WIFIpassword")->setText(password);
    };
    // Per case: the window's button, how to fill its dialog if it has one, tesk-cli's arguments
    // and the bytes fed to its standard input.
    const struct {
        const char *button;
        Fill fill;
        QStringList cli;
        QByteArray input;
    } cases[] = {
        {"pB_ON", {}, {"on"}, {}},
        {"pB_OFF", {}, {"off"}, {}},
        {"pB_UP_KEEP", {}, {"startup", "stay"}, {}},
        {"pB_UP_ON", {}, {"startup", "on"}, {}},
        {"pB_UP_OFF", {}, {"startup", "off"}, {}},
        {"pB_signal", {}, {"signal"}, {}},
        {"pB_info", {}, {"info"}, {}},
        {"pB_SET_POINT", inchingOn, {"pulse", "on", "--width", "62500"}, {}},
        {"pB_SET_POINT", inchingOff, {"pulse", "off"}, {}},
        {"MODIFY_SSID_PASSWORD", wifi, {"wifi", "--ssid", "SimLAN"}, password.toUtf8() + '\n'},
    };

    for (const auto &command : cases) {
        const QString name = command.cli.join(' ');
        int before = recorded().size();
        {
            // Every modal dialog that appears is filled when it is a settings or Wi-Fi dialog and
            // the case has a fill, then confirmed with OK.
            ModalWatcher watcher([&](QWidget *dialog) {
                if ((qobject_cast<SetTimeDialog *>(dialog) || qobject_cast<WIFIDialog *>(dialog)) && command.fill)
                    command.fill(dialog);
                WidgetProbe::press(dialog, QDialogButtonBox::Ok);
            });
            window.findChild<QPushButton *>(command.button)->click();
            // The result dialog closes the run.
            QTRY_COMPARE_WITH_TIMEOUT(watcher.dialogsSeen, command.fill ? 2 : 1, 10000);
            QVERIFY2(watcher.boxes.isEmpty(), qPrintable(name));
        }
        const QStringList byWindow = recorded().mid(before);
        // The window must have sent exactly one request for the command.
        QCOMPARE(byWindow.size(), 1);

        // After the Wi-Fi command the device leaves; its row must vanish and come back before
        // tesk-cli sends the same request.
        if (command.button == QLatin1String("MODIFY_SSID_PASSWORD")) {
            QTRY_VERIFY_WITH_TIMEOUT(WidgetProbe::rowOf(table, id) < 0, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(WidgetProbe::rowOf(table, id) >= 0, 15000);
        }
        before = recorded().size();
        // Addressed to the same device by id; input is empty for every case but Wi-Fi.
        const CliRun run = cli(command.cli + QStringList{id, "--wait", "10"}, command.input);
        QVERIFY2(run.exitCode == 0, qPrintable(name + ": " + run.err));
        // Device, path and body must all match what the window sent.
        QCOMPARE(recorded().mid(before), byWindow);
        // tesk-cli's Wi-Fi command sends the device away again, so the next case waits for it to
        // return.
        if (command.button == QLatin1String("MODIFY_SSID_PASSWORD"))
            QVERIFY(rejoins(device(0)));
    }
}

void CliEndToEndTest::watchShowsComingChangeAndGoing()
{
    // A long-running "watch --json", read line by line while a guest device comes, changes and
    // goes.
    QProcess watch;
    watch.setWorkingDirectory(dir.path());
    watch.start(CliRun::program(), {"watch", "--json"});
    QVERIFY(watch.waitForStarted());
    QList<ordered_json> events;
    // Reads event lines until `wanted` holds for one of them (at most 15 s).
    const auto waitFor = [&](const std::function<bool(const ordered_json &)> &wanted) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 15000) {
            while (watch.canReadLine()) {
                events << ordered_json::parse(watch.readLine().toStdString(), nullptr, false);
                if (wanted(events.last()))
                    return true;
            }
            watch.waitForReadyRead(200);
        }
        return false;
    };
    // Builds a predicate matching one event name for one device id.
    const auto is = [](const char *event, const QString &id) {
        return [event, id](const ordered_json &line) {
            return line.value("event", "") == event && line.value("id", "") == id.toStdString();
        };
    };

    // A device of its own, to come and go.
    QProcess visitor;
    // The guest identity is built from the same address, port and index the guest simulator is
    // started with below.
    const DeviceIdentity guest = DeviceIdentity::forIndex(0, QHostAddress("127.0.1.2"), 9081, 50);
    QCOMPARE(SimClient::startFleet(visitor, SimClient::simulatorPath(),
                                   {"--count", "1", "--drift", "0", "--first-address", "127.0.1.2", "--first-port",
                                    "9081", "--first-index", "50"}),
             QString("tesk-sim: 1 devices ready"));
    QVERIFY(waitFor(is("came", guest.id)));
    const ordered_json came = events.last();
    QCOMPARE(came.value("ip", ""), std::string("127.0.1.2"));

    // A change made from outside: the relay flipped by a plain POST.
    const bool wasOn = came.value("switch", "") == "on";
    const QByteArray body = QStringLiteral(R"({"deviceid": "%1", "data": {"switch": "%2"}})")
                                .arg(guest.id, wasOn ? "off" : "on")
                                .toUtf8();
    // A non-empty reply shows the device answered the POST.
    QVERIFY(!SimClient::post("127.0.1.2", 9081, "/zeroconf/switch", body).isEmpty());
    QVERIFY(waitFor(is("changed", guest.id)));
    QCOMPARE(events.last().value("switch", ""), std::string(wasOn ? "off" : "on"));

    SimClient::stopFleet(visitor);
    QVERIFY(waitFor(is("went", guest.id)));

    // Only real news: one coming, one change and one going for the guest.
    int guestLines = 0;
    // Only the guest's lines are counted; exactly three means no repeated or spurious event for
    // it.
    for (const ordered_json &event : events)
        guestLines += event.value("id", "") == guest.id.toStdString() ? 1 : 0;
    QCOMPARE(guestLines, 3);
    watch.terminate();
    QVERIFY(watch.waitForFinished(5000));
}

void CliEndToEndTest::wifiPasswordStaysHidden_data()
{
    QTest::addColumn<bool>("fromFile");
    // Each row uses a different device, since each leaves after its Wi-Fi command.
    QTest::addColumn<int>("index"); // a device of its own: each leaves for a moment
    QTest::newRow("standard input") << false << 1;
    QTest::newRow("password file") << true << 3;
}

void CliEndToEndTest::wifiPasswordStaysHidden()
{
    QFETCH(bool, fromFile);
    QFETCH(int, index);

    const QString id = idOf(index);
    // A random password, so any match in a process list or log can only come from this run.
    const QByteArray password = "sekrit-" + QByteArray::number(QRandomGenerator::global()->generate());
    QStringList arguments{"wifi", "--ssid", "SimLAN", id, "--wait", "10"};
    QByteArray input;
    if (fromFile) {
        QFile file(dir.filePath("password"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Only the first line, without its carriage return, may be sent; the body check below has
        // no room for "\r" or the second line.
        file.write(password + "\r\nsecond line, not read\n");
        file.close();
        arguments << "--password-file" << file.fileName();
    } else {
        input = password + '\n';
    }
    const int before = recorded().size();
    // Removed so the log checked below holds only this run.
    QFile::remove(dir.filePath("log.txt"));

    QProcess run;
    run.setWorkingDirectory(dir.path());
    run.start(CliRun::program(), arguments);
    QVERIFY(run.waitForStarted());
    run.write(input);
    run.closeWriteChannel();
    // Every process's argument list, looked at while tesk-cli runs.
    int looks = 0;
    bool seenItself = false;
    // While tesk-cli runs, up to 2000 times, every /proc entry's command line is searched for the
    // password, with 10 ms between rounds.
    while (run.state() != QProcess::NotRunning && looks < 2000) {
        QDirIterator processes("/proc", {}, QDir::Dirs | QDir::NoDotAndDotDot);
        while (processes.hasNext()) {
            const QByteArray command = readAll(processes.next() + "/cmdline");
            QVERIFY2(!command.contains(password), command.constData());
            // Proves the scan caught tesk-cli while it ran; without it a run that ended too fast
            // would pass unchecked.
            seenItself = seenItself || (command.contains("tesk-cli") && command.contains("wifi"));
        }
        ++looks;
        run.waitForFinished(10);
    }
    // If the 2000 rounds ran out first, tesk-cli gets 15 s more to end.
    QVERIFY(run.state() == QProcess::NotRunning || run.waitForFinished(15000));
    QVERIFY2(seenItself, "tesk-cli was never seen running");
    QCOMPARE(run.exitCode(), 0);

    // The device got it; the request log shows eight asterisks instead.
    const QStringList sent = recorded().mid(before);
    QCOMPARE(sent.size(), 1);
    // The device received the password in plain form inside the request body.
    QCOMPARE(sent[0], QStringLiteral(R"(%1 /zeroconf/wifi {"deviceid": "%1", "data": {"ssid": "SimLAN", "password": "%2"}})")
                          .arg(id, QString::fromLatin1(password)));
    const QByteArray log = readAll(dir.filePath("log.txt"));
    QVERIFY(log.contains(R"("password": "********")"));
    QVERIFY(!log.contains(password));
    // Later cases, flashing included, use this device again, so it must be back first.
    QVERIFY(rejoins(device(index)));
}

QTEST_MAIN(CliEndToEndTest)
#include "tst_cli_e2e.moc"

void CliEndToEndTest::flashFetchesTheImage_data()
{
    // Each row writes an image file, flashes it to the listed devices and states the exit code,
    // results, devices asked to fetch and text standard error must contain.
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("results");  // "ID STATUS", in any order
    QTest::addColumn<QStringList>("fetching"); // the devices told where to fetch it
    QTest::addColumn<QString>("message");      // what standard error must name

    const QString a = idOf(0), b = idOf(1), silent = idOf(silentIndex), d = idOf(3);
    const QByteArray dout = image(300000, 3);
    // A 300000-byte DOUT image to two devices: both succeed, both are told to fetch it, exit 0.
    QTest::newRow("two devices succeed") << "firmware.bin" << dout << QStringList{a, b} << 0
                                         << QStringList{a + " succeed", b + " succeed"} << QStringList{a, b}
                                         << (a + ": succeeded");
    // Flash mode 0 is refused before anything is sent, with exit 2 and the file named in standard
    // error.
    QTest::newRow("not DOUT: refused, nothing sent")
        << "firmware-qio.bin" << image(300000, 0) << QStringList{a} << 2 << QStringList{} << QStringList{}
        << "firmware-qio.bin";
    // With the silent device among the targets, only the other is recorded as told to fetch, and
    // the run exits 1.
    QTest::newRow("one silent") << "firmware.bin" << dout << QStringList{silent, d} << 1
                                << QStringList{d + " succeed", silent + " error"} << QStringList{d}
                                << (silent + ": failed");
}

// A device reports success only when what it fetched has the length and
// the SHA-256 it was told; so each device that succeeds got the whole
// image, when the digest it was told is the image's own.
void CliEndToEndTest::flashFetchesTheImage()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, ids);
    QFETCH(int, exitCode);
    QFETCH(QStringList, results);
    QFETCH(QStringList, fetching);
    QFETCH(QString, message);

    QFile file(dir.filePath(fileName));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();
    const int before = recorded().size();
    // Given 60 s instead of the 30 s default.
    const CliRun run = CliRun::run(QStringList{"flash", "--image", file.fileName(), "--wait", "10"} + ids, dir.path(),
                                   {}, 60000);
    QVERIFY2(run.exitCode == exitCode,
             qPrintable(QStringLiteral("exit %1\n%2\n%3").arg(run.exitCode).arg(run.lines.join('\n'), run.err)));
    bool repliesFit = false;
    QStringList seen = outcomes(run.lines, false, &repliesFit);
    QVERIFY2(repliesFit, qPrintable(run.lines.join('\n')));
    seen.sort();
    results.sort();
    QCOMPARE(seen, results);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));

    // Hex SHA-256 of the image; every ota_flash request body must carry it as sha256sum.
    const std::string digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    QStringList told;
    for (const QString &request : recorded().mid(before)) {
        // Requests to other paths are skipped; only flash orders name who was told to fetch.
        if (request.section(' ', 1, 1) != "/zeroconf/ota_flash")
            continue;
        const ordered_json body = ordered_json::parse(request.section(' ', 2).toStdString(), nullptr, false);
        QCOMPARE(body["data"].value("sha256sum", ""), digest);
        told << request.section(' ', 0, 0);
    }
    // Both sorted, since devices may be told in any order.
    told.sort();
    fetching.sort();
    QCOMPARE(told, fetching);
}
