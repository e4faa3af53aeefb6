// Inching and Wi-Fi changes against a simulated fleet in the isolated world:
// what the devices receive, what the request log keeps, and the inching
// state coming back through discovery.
#include "avahiengine.h"
#include "deviceidentity.h"
#include "mainwindow.h"
#include "modalwatcher.h"
#include "settimedialog.h"
#include "widgetprobe.h"
#include "wifidialog.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <memory>

namespace {



// Returns an empty array when the file cannot be opened, so a missing record or log reads as
// holding nothing.
QByteArray readAll(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class InchingWifiEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void inchingChangesTheDevice();
    void wifiChangeReachesTheDeviceAndHidesThePassword();

private:
    int rowOf(const QString &id) const { return WidgetProbe::rowOf(table, id); }
    QString inchingShownFor(const QString &id);
    // Bodies that the fleet received on `path`, as recorded.
    QStringList recordedBodies(const QString &path) const;

    // The working folder from before init, restored in cleanup.
    QString startDir;
    std::unique_ptr<QTemporaryDir> dir;
    // The simulator process. Its stdout carries the ready line, and its stderr is forwarded to the
    // test's.
    QProcess sim;
    std::unique_ptr<MainWindow> window;
    QTableWidget *table = nullptr;
};

void InchingWifiEndToEndTest::init()
{
    // The tool writes log.txt into its working folder.
    startDir = QDir::currentPath();
    // A fresh temporary folder for each test holds log.txt and the simulator's request record.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(dir->path()));

    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // TESK_BUILD_DIR locates the simulator. It runs two devices with drift 0 and records every
    // request it gets to requests.jsonl.
    sim.start(qEnvironmentVariable("TESK_BUILD_DIR") + "/tools/tesk-sim",
              {"--count", "2", "--drift", "0", "--record", dir->filePath("requests.jsonl")});
    QVERIFY(sim.waitForStarted());
    // Waits up to 30 s for the first output, which must be the ready line before the window starts
    // discovering.
    QVERIFY(sim.waitForReadyRead(30000));
    QCOMPARE(sim.readLine(), QByteArray("tesk-sim: 2 devices ready\n"));

    window = std::make_unique<MainWindow>(std::make_unique<AvahiEngine>());
    table = window->findChild<QTableWidget *>("tableWidget");
    // Discovery runs through AvahiEngine, so the two rows may take up to 15 s to appear.
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 2, 15000);
}

void InchingWifiEndToEndTest::cleanup()
{
    // The window is destroyed before the simulator stops, and the working folder is restored
    // before the temporary folder is deleted.
    window.reset();
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
    QDir::setCurrent(startDir);
    dir.reset();
}


// Opens the device's inching settings, as the user would, and cancels them.
QString InchingWifiEndToEndTest::inchingShownFor(const QString &id)
{
    QString opened;
    ModalWatcher watcher([&](QWidget *modal) {
        opened = WidgetProbe::inchingShown(modal);
        WidgetProbe::press(modal, QDialogButtonBox::Cancel);
    });
    // Column 7 opens the device's inching dialog. The callback reads it and cancels, so nothing is
    // sent.
    emit table->cellClicked(rowOf(id), 7);
    return opened;
}

QStringList InchingWifiEndToEndTest::recordedBodies(const QString &path) const
{
    QStringList bodies;
    for (const QByteArray &line : readAll(dir->filePath("requests.jsonl")).split('\n')) {
        // Parsed without exceptions. The empty piece after the last newline, or any broken line,
        // gives a non-object and is skipped.
        const auto request = nlohmann::json::parse(line.toStdString(), nullptr, false);
        if (request.is_object() && request.value("path", "") == path.toStdString())
            bodies << QString::fromStdString(request.value("body", ""));
    }
    return bodies;
}

void InchingWifiEndToEndTest::inchingChangesTheDevice()
{
    // Device 0 starts with inching off at 500 ms.
    const QString id = DeviceIdentity::idForIndex(0);
    QCOMPARE(inchingShownFor(id), QString("0 0 +0.5s OFF"));

    {
        ModalWatcher watcher([&](QWidget *modal) {
            auto *dialog = qobject_cast<SetTimeDialog *>(modal);
            dialog->minute->setText("1");
            dialog->second->setText("2");
            dialog->findChild<QRadioButton *>("rb01")->click();
            WidgetProbe::press(dialog, QDialogButtonBox::Ok);
        });
        emit table->cellClicked(rowOf(id), 7);
        QCOMPARE(watcher.dialogsSeen, 1);
        QVERIFY(watcher.boxes.isEmpty());
    }

    // 1 min 2 s plus the opened half second gives 62 × 1000 + 500 = 62500 ms. Exactly one pulse
    // request must reach the fleet.
    QTRY_COMPARE_WITH_TIMEOUT(recordedBodies("/zeroconf/pulse").size(), 1, 5000);
    QCOMPARE(recordedBodies("/zeroconf/pulse")[0],
             QString(R"({"deviceid": "%1", "data": {"pulse": "on", "pulseWidth": 62500}})").arg(id));
    // The new state comes back through discovery only.
    QTRY_COMPARE_WITH_TIMEOUT(inchingShownFor(id), QString("1 2 +0.5s ON"), 5000);
}

void InchingWifiEndToEndTest::wifiChangeReachesTheDeviceAndHidesThePassword()
{
    const QString id = DeviceIdentity::idForIndex(1);
    const QString ssid = QString::fromUtf8("Café 家 😀 ");
    const QString password = " p@ss \"w0rd\" ";
    // Column 0 selects the device that the Wi-Fi change is sent to.
    emit table->cellClicked(rowOf(id), 0);

    QStringList results;
    // The first modal is the Wi-Fi dialog. A later one is taken as the result dialog, and its
    // label texts are collected.
    ModalWatcher watcher([&](QWidget *modal) {
        if (qobject_cast<WIFIDialog *>(modal)) {
            modal->findChild<QLineEdit *>("SSIDName")->setText(ssid);
            modal->findChild<QLineEdit *>("WIFIpassword")->setText(password);
            WidgetProbe::press(modal, QDialogButtonBox::Ok);
            return;
        }
        for (const QLabel *label : modal->findChildren<QLabel *>())
            results << label->text();
        WidgetProbe::press(modal, QDialogButtonBox::Ok);
    });
    window->findChild<QPushButton *>("MODIFY_SSID_PASSWORD")->click();
    // Two dialogs are expected: the Wi-Fi one, then the result after the device replied, which may
    // take up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(watcher.dialogsSeen, 2, 10000);

    // The result lists the device ID and then succeed, and none of its labels shows the password.
    QCOMPARE(results.mid(0, 2), QStringList({id, "succeed"}));
    QVERIFY(!results.join('\n').contains("p@ss"));

    // What the device got: every letter beyond ASCII escaped, the password
    // exactly as typed.
    const QString sent = R"({"deviceid": "%1", "data": {"ssid": "Caf\u00e9 \u5bb6 \ud83d\ude00 ", "password": %2}})";
    const QString typed = R"(" p@ss \"w0rd\" ")";
    // Exactly one Wi-Fi request, with the password as a JSON string that keeps the typed blanks
    // and escaped quotes.
    QCOMPARE(recordedBodies("/zeroconf/wifi"), QStringList(sent.arg(id, typed)));

    // What the log keeps: the same body with the password masked.
    const QByteArray log = readAll("log.txt");
    const QString masked = R"("********")";
    // On failure the whole log is printed.
    QVERIFY2(log.contains(sent.arg(id, masked).toUtf8()), log.constData());
    QVERIFY(!log.contains("p@ss"));
    QVERIFY(watcher.boxes.isEmpty());
}

QTEST_MAIN(InchingWifiEndToEndTest)
#include "tst_inching_wifi_e2e.moc"
