// Flashing a selection from the window, through the isolated world: five
// simulated devices (one of them reports a failed verification), all
// selected, "all 5 selected devices" in the flash dialog, OK; the batch
// window lists each device's outcome and the summary line. Then the fleet
// comes back mended and "Retry failed" flashes the failed device alone.
#include "avahiengine.h"
#include "deviceidentity.h"
#include "mainwindow.h"
#include "modalwatcher.h"
#include "simprocess.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int deviceCount = 5;
constexpr int imageSize = 300000;
constexpr int batchLimitMs = 90000;
constexpr int discoveryLimitMs = 20000;

// What the batch window shows at one moment.
struct BatchView
{
    QStringList rows;  // ID, name and stage of each row
    QString summary;
    int overall = -1;
    bool retryEnabled = false;
};

BatchView viewOf(QDialog *dialog)
{
    BatchView view;
    view.summary = dialog->findChild<QLabel *>("label_summary")->text();
    view.overall = dialog->findChild<QProgressBar *>("progressBar_overall")->value();
    view.retryEnabled = dialog->findChild<QPushButton *>("pB_retry_failed")->isEnabled();
    auto *table = dialog->findChild<QTableWidget *>("tableWidget_devices");
    for (int row = 0; row < table->rowCount(); ++row)
        view.rows << table->item(row, 0)->text() + ' ' + table->item(row, 1)->text() + ' ' + table->item(row, 2)->text();
    return view;
}

// The devices that were asked to unlock, as the simulator recorded them.
QStringList unlockedDevices(const QString &recordPath)
{
    QFile file(recordPath);
    QStringList devices;
    if (!file.open(QIODevice::ReadOnly))
        return devices;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonObject request = QJsonDocument::fromJson(line).object();
        if (request.value("path").toString() == "/zeroconf/ota_unlock")
            devices << request.value("device").toString();
    }
    return devices;
}

} // namespace

class FleetFlashTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void flashAllSelected();

private:
    void driveFlashDialog(QDialog *dialog);
    void readBatch(QDialog *dialog);
    void retryMended(QDialog *dialog);

    QTemporaryDir workDir;
    QString imagePath;
    SimProcess sim;
    QString choice;
    BatchView firstBatch;
    BatchView retryStarted;
    BatchView retryEnded;
    QStringList unlockedOnRetry;
    const QList<ShownBox> *boxes = nullptr;
    QTableWidget *windowTable = nullptr;
};

void FleetFlashTest::initTestCase()
{
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
    QByteArray image(imageSize, '\0');
    for (int i = 0; i < imageSize; ++i)
        image[i] = char(i * 11 % 256);
    image[2] = 3;
    imagePath = workDir.filePath("firmware.bin");
    QFile file(imagePath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(image), qint64(imageSize));
    QVERIFY(sim.start(qEnvironmentVariable("TESK_BUILD_DIR") + "/tools/tesk-sim", deviceCount,
                      {"--fault", "2:result409"}));
}

void FleetFlashTest::driveFlashDialog(QDialog *dialog)
{
    const auto close = qScopeGuard([dialog] { dialog->reject(); });
    dialog->findChild<QPushButton *>("pB_import_firmware")->click();
    auto *target = dialog->findChild<QComboBox *>("cBox_target");
    QVERIFY(target);
    target->setCurrentIndex(1);
    choice = target->currentText();
    // Runs the batch window until it is closed.
    dialog->findChild<QPushButton *>("pB_OK")->click();
}

void FleetFlashTest::readBatch(QDialog *dialog)
{
    const auto close = qScopeGuard([dialog] { dialog->reject(); });
    // Closing while devices download asks first; the watcher answers No.
    const int before = boxes->size();
    dialog->reject();
    QCOMPARE(boxes->size(), before + 1);
    QCOMPARE(boxes->last().title, QString("Flash under way"));
    QVERIFY(dialog->isVisible());
    auto *line = dialog->findChild<QLabel *>("label_summary");
    QTRY_VERIFY_WITH_TIMEOUT(!line->text().isEmpty(), batchLimitMs);
    firstBatch = viewOf(dialog);
    retryMended(dialog);
}

// The fleet restarts without its fault, recording what it receives, and
// is found again; then "Retry failed".
void FleetFlashTest::retryMended(QDialog *dialog)
{
    const QString recordPath = workDir.filePath("retry.jsonl");
    sim.stop();
    QTRY_COMPARE_WITH_TIMEOUT(windowTable->rowCount(), 0, discoveryLimitMs);
    QVERIFY(sim.start(qEnvironmentVariable("TESK_BUILD_DIR") + "/tools/tesk-sim", deviceCount,
                      {"--record", recordPath}));
    QTRY_COMPARE_WITH_TIMEOUT(windowTable->rowCount(), deviceCount, discoveryLimitMs);
    dialog->findChild<QPushButton *>("pB_retry_failed")->click();
    retryStarted = viewOf(dialog);
    auto *line = dialog->findChild<QLabel *>("label_summary");
    QTRY_VERIFY_WITH_TIMEOUT(!line->text().isEmpty(), batchLimitMs);
    retryEnded = viewOf(dialog);
    unlockedOnRetry = unlockedDevices(recordPath);
}

void FleetFlashTest::flashAllSelected()
{
    MainWindow window(std::make_unique<AvahiEngine>());
    auto *table = window.findChild<QTableWidget *>("tableWidget");
    windowTable = table;
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), deviceCount, discoveryLimitMs);
    window.findChild<QPushButton *>("pB_all")->click();
    QStringList ids;
    for (int row = 0; row < deviceCount; ++row)
        ids << table->item(row, 0)->text();

    QWidget *seen = nullptr;
    ModalWatcher modals([&](QWidget *modal) {
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            files->selectFile(imagePath);
            static_cast<QDialog *>(files)->accept();
            return;
        }
        auto *dialog = qobject_cast<QDialog *>(modal);
        if (!dialog || dialog == seen)
            return;  // handed again once a dialog over it has gone
        seen = dialog;
        if (dialog->findChild<QLabel *>("label_summary"))
            QTimer::singleShot(0, dialog, [this, dialog] { readBatch(dialog); });
        else
            QTimer::singleShot(0, dialog, [this, dialog] { driveFlashDialog(dialog); });
    });
    boxes = &modals.boxes;
    window.findChild<QPushButton *>("ROOT")->click();

    QCOMPARE(choice, QString("all 5 selected devices"));
    const QString failed = DeviceIdentity::idForIndex(2);
    QStringList expected;
    for (int i = 0; i < deviceCount; ++i)
        expected << ids[i] + ' ' + ids[i] + ' ' + (ids[i] == failed ? "failed: Data verification failed！" : "succeeded");
    QCOMPARE(firstBatch.rows, expected);
    QCOMPARE(firstBatch.summary, QString("4 succeeded, 1 failed"));
    QCOMPARE(firstBatch.overall, 100);
    QVERIFY(firstBatch.retryEnabled);

    // Only the failed row restarts; the summary waits for the new batch.
    expected[ids.indexOf(failed)] = failed + ' ' + failed + " unlocking";
    QCOMPARE(retryStarted.rows, expected);
    QCOMPARE(retryStarted.summary, QString());
    QVERIFY(!retryStarted.retryEnabled);
    QCOMPARE(unlockedOnRetry, QStringList{failed});
    expected[ids.indexOf(failed)] = failed + ' ' + failed + " succeeded";
    QCOMPARE(retryEnded.rows, expected);
    QCOMPARE(retryEnded.summary, QString("5 succeeded, 0 failed"));
    QCOMPARE(retryEnded.overall, 100);
    QVERIFY(!retryEnded.retryEnabled);
}

QTEST_MAIN(FleetFlashTest)
#include "tst_fleet_flash_e2e.moc"
