// How the window copes with a large fleet: N devices, each resolved twice a
// second by the real discovery loop over a fake engine whose devices flip
// their relay on every resolve, so every event changes the table.
// Prints how late a 10 ms timer fires on the interface thread (its
// responsiveness) and the CPU time used.
//
//   bench_table [DEVICES=500] [SECONDS=10]
#include "deviceevent.h"
#include "fakeengine.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

// Answers every resolve with the device's relay flipped.
class FlippingEngine : public FakeEngine
{
public:
    std::optional<ServiceRecord> resolve(const QString &type, const QString &name) override
    {
        std::optional<ServiceRecord> record = FakeEngine::resolve(type, name);
        if (!record)
            return record;
        const bool on = (++resolves % 2) == 0;
        record->txt[1].second = QByteArray(R"({"switch":")") + (on ? "on" : "off")
                                + R"(","startup":"stay","pulse":"off","pulseWidth":500,"rssi":-)"
                                + QByteArray::number(static_cast<int>(resolves % 90)) + "}";
        return record;
    }
    std::atomic<long> resolves{0};
};

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int devices = argc > 1 ? std::max(1, atoi(argv[1])) : 500;
    const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;

    auto engine = std::make_unique<FlippingEngine>();
    FlippingEngine *fake = engine.get();
    for (int i = 0; i < devices; ++i) {
        ServiceRecord record;
        record.address = QByteArray("\x7f\x00\x00\x02", 4);
        record.port = static_cast<quint16>(8081 + i);
        record.txt = {{"type", "tesk_plug"}, {"data1", ""}};
        fake->setRecord(QStringLiteral("norvexa_%1._norvexa._tcp.local.").arg(i, 10, 10, QChar('0')), record);
    }
    MainWindow window(std::move(engine));
    // The discovery thread browses as soon as it runs; announce once it has.
    QTimer::singleShot(200, [fake, devices] {
        for (int i = 0; i < devices; ++i)
            fake->announce(QStringLiteral("norvexa_%1._norvexa._tcp.local.").arg(i, 10, 10, QChar('0')));
    });

    QElapsedTimer clock;
    qint64 last = 0, worstLateMs = 0, totalLateMs = 0, ticks = 0;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        const qint64 late = std::max<qint64>(0, now - last - 10);
        worstLateMs = std::max(worstLateMs, late);
        totalLateMs += late;
        ++ticks;
        last = now;
    });

    const long resolvesBefore = fake->resolves;
    const double cpuBefore = cpuSeconds();
    QTimer::singleShot(1000, [&] { // let the fleet appear first
        clock.start();
        probe.start();
    });
    QTimer::singleShot(1000 + seconds * 1000, [&] {
        const double cpu = cpuSeconds() - cpuBefore;
        std::printf("devices %d, %d s: %ld update events, rows %d\n", devices, seconds,
                    static_cast<long>(fake->resolves - resolvesBefore), devices);
        std::printf("interface thread: 10 ms timer late by %.2f ms on average, %lld ms at worst\n",
                    ticks ? static_cast<double>(totalLateMs) / static_cast<double>(ticks) : 0.0,
                    static_cast<long long>(worstLateMs));
        std::printf("CPU: %.2f s for the whole process (%.0f%% of one core)\n", cpu,
                    100.0 * cpu / (seconds + 1));
        std::fflush(stdout);
        std::_Exit(0);
    });
    return app.exec();
}
