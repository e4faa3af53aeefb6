// Wall time of a whole firmware flash against tesk-sim: from OK in the
// flash dialog to the outcome box, for a 500000-byte image. Run it in the
// isolated world, from the build folder's bench/ (it starts ../tools/tesk-sim):
//
//   scripts/mdns-world.sh build/bench/bench_flash [ROUNDS=5]
#include "deviceidentity.h"
#include "devicestatusmap.h"
#include "modalwatcher.h"
#include "rangeclient.h"
#include "rootdialog.h"
#include "simprocess.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int imageSize = 500000;
constexpr int outcomeLimitMs = 60000;
const QString outcomeTitle = QStringLiteral("Data sent successfully");

// Waits until the device takes commands again (it reboots after a flash).
bool deviceBack(const DeviceIdentity &device)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        RangeClient probe(100);
        if (probe.connectTo(device.address.toString(), device.port))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Milliseconds from OK to the outcome box, or -1 without that box.
qint64 flashOnce(DeviceStatusMap &devices, const QString &imagePath)
{
    ModalWatcher watcher([&](QWidget *modal) {
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            files->selectFile(imagePath);
            static_cast<QDialog *>(files)->accept();
        }
    });
    RootDialog dialog(&devices);
    dialog.findChild<QPushButton *>(QStringLiteral("pB_import_firmware"))->click();
    dialog.findChild<QPushButton *>(QStringLiteral("pB_get_device"))->click();
    watcher.boxes.clear();
    QElapsedTimer clock;
    clock.start();
    dialog.findChild<QPushButton *>(QStringLiteral("pB_OK"))->click();
    while (watcher.boxes.isEmpty() && clock.elapsed() < outcomeLimitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    const qint64 elapsed = clock.elapsed();
    return !watcher.boxes.isEmpty() && watcher.boxes.first().title == outcomeTitle ? elapsed : -1;
}

} // namespace

int main(int argc, char **argv)
{
    // Nothing here is for the eye: the boxes are answered by the bench.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = qMax(1, app.arguments().value(1, QStringLiteral("5")).toInt());
    QTemporaryDir work;
    QByteArray image(imageSize, 'f');
    image[2] = 3;
    const QString imagePath = work.filePath(QStringLiteral("firmware.bin"));
    QFile file(imagePath);
    if (!work.isValid() || !QDir::setCurrent(work.path()) || !file.open(QIODevice::WriteOnly)
        || file.write(image) != imageSize) {
        std::fprintf(stderr, "cannot prepare a working folder\n");
        return 1;
    }
    file.close();
    SimProcess sim;
    if (!sim.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../tools/tesk-sim"), 1)) {
        std::fprintf(stderr, "tesk-sim did not start (run this in scripts/mdns-world.sh)\n");
        return 1;
    }
    const DeviceIdentity device = DeviceIdentity::forIndex(0, QHostAddress(QStringLiteral("127.0.0.2")), 8081);
    DeviceStatusMap devices;
    DeviceStatus status;
    status.ip = device.address.toString();
    status.port = QString::number(device.port);
    devices.store(device.id, status);

    std::vector<qint64> times;
    for (int round = 0; round < rounds && deviceBack(device); ++round) {
        times.push_back(flashOnce(devices, imagePath));
        QThread::msleep(1000);  // the device reports, then goes off to reboot
    }
    sim.stop();
    if (int(times.size()) != rounds || std::count(times.begin(), times.end(), -1) > 0) {
        std::fprintf(stderr, "a flash did not end in \"%s\"\n", qPrintable(outcomeTitle));
        return 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("whole flash of a %d-byte image, OK to outcome box, %d rounds: median %lld ms, min %lld ms, max %lld ms\n",
                imageSize, rounds, times[times.size() / 2], times.front(), times.back());
    return 0;
}
