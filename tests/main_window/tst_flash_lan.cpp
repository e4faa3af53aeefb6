// Firmware flashes on the test LAN, by the tool as a user runs it: the PC
// at 10.77.0.1, the device on a device host, and no right to bind ports
// below 1024. Three flashes in a row, two from one dialog and one from a
// dialog opened again, each ending in success.
#include "avahiengine.h"
#include "mainwindow.h"
#include "modalwatcher.h"
#include "simclient.h"

#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int imageSize = 200000;
const QString success = QStringLiteral("Data sent successfully");

QStringList outcomes(const ModalWatcher &modals)
{
    QStringList titles;
    for (const ShownBox &box : modals.boxes) {
        if (box.title != QLatin1String("tips"))
            titles << box.title + QLatin1String(": ") + box.text;
    }
    return titles;
}

// Whether the device takes commands.
bool reachable()
{
    QTcpSocket socket;
    socket.connectToHost(SimClient::lanDeviceAddress(1, 0), 8081);
    return socket.waitForConnected(1000);
}

} // namespace

class FlashLanTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void threeFlashesInARow();

private:
    void drive(QDialog *dialog, int flashes, QTableWidget *table, const ModalWatcher &modals);

    QTemporaryDir workDir;
    QString imagePath;
    QProcess sim;
};

void FlashLanTest::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIntValue("TESK_LAN_HOSTS") >= 1, "run me in scripts/mdns-lan.sh");
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
    QByteArray image(imageSize, '\0');
    for (int i = 0; i < imageSize; ++i)
        image[i] = char(i * 31 % 256);
    image[2] = 3;
    imagePath = workDir.filePath("firmware.bin");
    QFile file(imagePath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(image), qint64(imageSize));
    QCOMPARE(SimClient::startLanFleet(sim, 1, 0, 1, {"--drift", "0"}), QString("tesk-sim: 1 devices ready"));
}

void FlashLanTest::cleanupTestCase()
{
    SimClient::stopFleet(sim);
}

// Runs inside the dialog's modal loop; whatever happens, the dialog closes.
void FlashLanTest::drive(QDialog *dialog, int flashes, QTableWidget *table, const ModalWatcher &modals)
{
    const auto close = qScopeGuard([dialog] { dialog->reject(); });
    dialog->findChild<QPushButton *>("pB_get_device")->click();
    dialog->findChild<QPushButton *>("pB_import_firmware")->click();
    for (int flash = 0; flash < flashes; ++flash) {
        const int before = outcomes(modals).size();
        dialog->findChild<QPushButton *>("pB_OK")->click();
        QTRY_VERIFY_WITH_TIMEOUT(outcomes(modals).size() > before, 60000);
        QVERIFY2(outcomes(modals).last().startsWith(success), qPrintable(outcomes(modals).last()));
        // The device reboots with its new firmware: it goes, and is back.
        QTRY_VERIFY_WITH_TIMEOUT(!reachable(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(reachable() && table->rowCount() == 1, 20000);
    }
}

void FlashLanTest::threeFlashesInARow()
{
    MainWindow window(std::make_unique<AvahiEngine>());
    auto *table = window.findChild<QTableWidget *>("tableWidget");
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 1, 20000);
    int flashes = 0;
    QWidget *driven = nullptr;
    ModalWatcher modals([&](QWidget *modal) {
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            files->selectFile(imagePath);
            static_cast<QDialog *>(files)->accept();
        } else if (auto *dialog = qobject_cast<QDialog *>(modal); dialog && dialog != driven) {
            // Handed again after each file dialog over it: drive it once.
            driven = dialog;
            QTimer::singleShot(0, dialog, [&, dialog] { drive(dialog, flashes, table, modals); });
        }
    });
    for (const int inThisDialog : {2, 1}) {
        flashes = inThisDialog;
        window.findChild<QPushButton *>("ROOT")->click();
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(outcomes(modals).size(), 3);
}

QTEST_MAIN(FlashLanTest)
#include "tst_flash_lan.moc"
