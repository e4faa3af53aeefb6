// A whole firmware flash from the window against a simulated device,
// through the isolated world: "Firmware flash", pick the device and an
// image, OK; the device fetches the image from the download server and
// reports, and the dialog shows the outcome.
#include "avahiengine.h"
#include "mainwindow.h"
#include "modalwatcher.h"
#include "simprocess.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// This is the size of the generated image; the corrupt case damages the byte at half of it, offset
// 250000.
constexpr int imageSize = 500000;
constexpr int flashLimitMs = 60000;

} // namespace

class FlashEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void flash_data();
    void flash();

private:
    void driveDialog(QDialog *dialog, bool corrupt);

    QTemporaryDir workDir;
    QString imagePath;
    SimProcess sim;
};

void FlashEndToEndTest::initTestCase()
{
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
    QByteArray image(imageSize, '\0');
    for (int i = 0; i < imageSize; ++i)
        image[i] = char(i * 13 % 256);
    // The pattern would put 2 * 13 = 26 here; the byte is overwritten with 3.
    image[2] = 3;
    imagePath = workDir.filePath("firmware.bin");
    QFile file(imagePath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(image), qint64(imageSize));
}

void FlashEndToEndTest::cleanup()
{
    sim.stop();
}

// As a user would: choose the device, import the image, OK. A corrupt
// flash has the working copy damaged after its digest was taken.
void FlashEndToEndTest::driveDialog(QDialog *dialog, bool corrupt)
{
    dialog->findChild<QPushButton *>("pB_get_device")->click();
    dialog->findChild<QPushButton *>("pB_import_firmware")->click();
    if (corrupt) {
        QFile copy("morva.bin");
        QVERIFY(copy.open(QIODevice::ReadWrite));
        QVERIFY(copy.seek(imageSize / 2));
        QCOMPARE(copy.write("?"), qint64(1));
    }
    dialog->findChild<QPushButton *>("pB_OK")->click();
}

void FlashEndToEndTest::flash_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<bool>("corrupt");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("outcome");
    // "titles" lists every box's title in order of appearance; "outcome" is the text of the last
    // box only.
    QTest::newRow("success") << QStringList{} << false << QStringList{"tips", "Data sent successfully"}
                             << QString("Please wait for the device to restart.Do not power off or restart the device manually, but you may close this window now. ");
    QTest::newRow("digest mismatch") << QStringList{} << true << QStringList{"tips", "error"}
                                     << QString("Data verification failed！");
    // The simulator is given "--fault 0:reset" for device 0, and an extra "!!!!!!!!!!" box is
    // expected before the success box.
    QTest::newRow("reset on the way") << QStringList{"--fault", "0:reset"} << false
                                      << QStringList{"tips", "!!!!!!!!!!", "Data sent successfully"}
                                      << QString("Please wait for the device to restart.Do not power off or restart the device manually, but you may close this window now. ");
}

void FlashEndToEndTest::flash()
{
    QFETCH(QStringList, faults);
    QFETCH(bool, corrupt);
    QFETCH(QStringList, titles);
    QFETCH(QString, outcome);
    QVERIFY(sim.start(qEnvironmentVariable("TESK_BUILD_DIR") + "/tools/tesk-sim", 1, faults));
    MainWindow window(std::make_unique<AvahiEngine>());
    auto *table = window.findChild<QTableWidget *>("tableWidget");
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 1, 15000);

    QDialog *flashDialog = nullptr;
    // Only the first non-file dialog is taken as the flash dialog. Driving it is deferred with
    // singleShot(0), so the clicks run inside its own modal loop rather than in this callback.
    ModalWatcher modals([&](QWidget *modal) {
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            files->selectFile(imagePath);
            static_cast<QDialog *>(files)->accept();
        } else if (auto *dialog = qobject_cast<QDialog *>(modal); dialog && !flashDialog) {
            flashDialog = dialog;
            QTimer::singleShot(0, dialog, [this, dialog, corrupt] { driveDialog(dialog, corrupt); });
        }
    });
    // The flash dialog runs modally until the outcome box has been answered.
    QElapsedTimer clock;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        // The flash is done once the last box's title is neither "tips" nor "!!!!!!!!!!", that is,
        // once the outcome box has been shown and answered.
        const bool done = !modals.boxes.isEmpty() && modals.boxes.last().title != "tips"
                          && modals.boxes.last().title != "!!!!!!!!!!";
        if (flashDialog && (done || clock.elapsed() > flashLimitMs))
            flashDialog->reject();
    });
    clock.start();
    closer.start(50);
    // This click blocks until the closer rejects the flash dialog.
    window.findChild<QPushButton *>("ROOT")->click();

    QStringList shown;
    for (const ShownBox &box : modals.boxes)
        shown << box.title;
    QCOMPARE(shown, titles);
    QCOMPARE(modals.boxes.last().text, outcome);
    // Every data row, including the digest mismatch, must leave the progress bar at 100.
    QCOMPARE(flashDialog->findChild<QProgressBar *>("root_progressBar")->value(), 100);
}

QTEST_MAIN(FlashEndToEndTest)
#include "tst_flash_e2e.moc"
