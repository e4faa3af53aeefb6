// A whole fleet flashed at once against one device alone, in the same run:
// tesk-sim devices fetch a 500000-byte image from one flash job, first one
// device, then 20 (eight under way at a time). Prints each wall time from
// start to the last outcome, their ratio, and how far the process's
// resident memory rose above its level before each job. Run it in the
// isolated world, from the build folder:
//
//   scripts/mdns-world.sh build/bench/bench_fleet_flash [DEVICES=20]
#include "deviceidentity.h"
#include "devicestatusmap.h"
#include "firmwareimage.h"
#include "flashjob.h"
#include "simprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int imageSize = 500000;
constexpr int jobLimitMs = 300000;
const QString pcAddress = QStringLiteral("127.0.0.1");

// Resident memory of this process in kB, from /proc.
qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

struct Run
{
    qint64 ms = -1;
    int succeeded = 0;
    qint64 peakRiseKb = 0;
};

Run flash(const DeviceStatusMap &devices, const QStringList &ids, const QString &sha256)
{
    Run run;
    FlashJob job(devices, ids, pcAddress, sha256);
    QObject::connect(&job, &FlashJob::deviceChanged, [&run](const QString &, FlashJob::Stage stage, int, int) {
        run.succeeded += stage == FlashJob::Stage::Succeeded;
    });
    const qint64 baseline = residentKb();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { run.peakRiseKb = qMax(run.peakRiseKb, residentKb() - baseline); });
    sampler.start(5);
    QElapsedTimer clock;
    clock.start();
    QString why;
    if (!job.start(&why)) {
        std::fprintf(stderr, "flash job: %s\n", qPrintable(why));
        return run;
    }
    while (!job.isFinished() && clock.elapsed() < jobLimitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    if (job.isFinished())
        run.ms = clock.elapsed();
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = qBound(2, app.arguments().value(1, QStringLiteral("20")).toInt(), 100);
    QTemporaryDir work;
    QByteArray image(imageSize, '\0');
    for (int i = 0; i < imageSize; ++i)
        image[i] = char(i * 7 % 256);
    image[2] = 3;
    const QString imagePath = work.filePath(QStringLiteral("firmware.bin"));
    QFile file(imagePath);
    const bool written = work.isValid() && QDir::setCurrent(work.path()) && file.open(QIODevice::WriteOnly)
        && file.write(image) == imageSize && file.flush();
    QString sha256;
    if (!written || FirmwareImage::get_file_to_work(imagePath, &sha256) != FirmwareImage::Result::Written) {
        std::fprintf(stderr, "cannot prepare a working folder\n");
        return 1;
    }
    SimProcess sim;
    if (!sim.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../tools/tesk-sim"), count)) {
        std::fprintf(stderr, "tesk-sim did not start (run this in scripts/mdns-world.sh)\n");
        return 1;
    }
    DeviceStatusMap devices;
    QStringList ids;
    for (int i = 0; i < count; ++i) {
        const DeviceIdentity device = DeviceIdentity::forIndex(i, QHostAddress(QStringLiteral("127.0.0.2")), 8081);
        DeviceStatus status;
        status.ip = device.address.toString();
        status.port = QString::number(device.port);
        devices.store(device.id, status);
        ids << device.id;
    }

    const Run one = flash(devices, {ids.last()}, sha256);
    QThread::msleep(3000);  // that device reboots after its flash
    const Run all = flash(devices, ids, sha256);
    sim.stop();
    if (one.ms < 0 || all.ms < 0 || one.succeeded != 1 || all.succeeded != count) {
        std::fprintf(stderr, "a flash failed: %d of 1 and %d of %d succeeded\n", one.succeeded, all.succeeded, count);
        return 1;
    }
    std::printf("image %d bytes, devices fetch 4096-byte ranges\n", imageSize);
    std::printf("  1 device      %7lld ms   memory rise %6lld kB\n", one.ms, one.peakRiseKb);
    std::printf("  %2d devices    %7lld ms   memory rise %6lld kB\n", count, all.ms, all.peakRiseKb);
    std::printf("  ratio         %7.2f\n", double(all.ms) / double(one.ms));
    return 0;
}
