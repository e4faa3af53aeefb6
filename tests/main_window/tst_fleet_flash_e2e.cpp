// Flashing a selection from the window, through the isolated world: five
// simulated devices (one of them reports a failed verification), all
// selected, "all 5 selected devices" in the flash dialog, OK; the batch
// window lists each device's outcome and the summary line.
#include "avahiengine.h"
#include "deviceidentity.h"
#include "mainwindow.h"
#include "modalwatcher.h"
#include "simprocess.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int deviceCount = 5;
constexpr int imageSize = 300000;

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

    QTemporaryDir workDir;
    QString imagePath;
    SimProcess sim;
    QString choice;
    QStringList rows;
    QString summary;
    int overall = -1;
    const QList<ShownBox> *boxes = nullptr;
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
    QTRY_VERIFY_WITH_TIMEOUT(!line->text().isEmpty(), 90000);
    summary = line->text();
    overall = dialog->findChild<QProgressBar *>("progressBar_overall")->value();
    auto *table = dialog->findChild<QTableWidget *>("tableWidget_devices");
    for (int row = 0; row < table->rowCount(); ++row)
        rows << table->item(row, 0)->text() + ' ' + table->item(row, 1)->text() + ' ' + table->item(row, 2)->text();
}

void FleetFlashTest::flashAllSelected()
{
    MainWindow window(std::make_unique<AvahiEngine>());
    auto *table = window.findChild<QTableWidget *>("tableWidget");
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), deviceCount, 20000);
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
    QStringList expected;
    for (int i = 0; i < deviceCount; ++i)
        expected << ids[i] + ' ' + ids[i] + ' '
                + (ids[i] == DeviceIdentity::idForIndex(2) ? "failed: Data verification failed！" : "succeeded");
    QCOMPARE(rows, expected);
    QCOMPARE(summary, QString("4 succeeded, 1 failed"));
    QCOMPARE(overall, 100);
}

QTEST_MAIN(FleetFlashTest)
#include "tst_fleet_flash_e2e.moc"
