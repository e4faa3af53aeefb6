// How the window copes with a large fleet of N devices, each reported twice
// a second by the real discovery loop. By default the engine is a fake whose
// devices flip their relay on every look-up, so every event changes the
// table (the worst case). With --drift the fake devices change as real ones
// mostly do: each one's rssi every 5 s, announced as a change, and every
// other event repeats the device's previous text. With --avahi the engine is
// the real one (run it in the isolated world with `tesk-sim --count N`
// beside it).
// Prints the time until all N rows are shown, how late a 10 ms timer fires
// on the interface thread (its responsiveness) and the CPU time used.
//
//   bench_table [--avahi | --drift] [DEVICES=500] [SECONDS=10]
#include "avahiengine.h"
#include "deviceevent.h"
#include "fakeengine.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

QByteArray stateOf(bool on, long rssi)
{
    return QByteArray(R"({"switch":")") + (on ? "on" : "off")
           + R"(","startup":"stay","pulse":"off","pulseWidth":500,"rssi":-)" + QByteArray::number(static_cast<int>(rssi % 90))
           + "}";
}

ServiceRecord recordOf(int index, const QByteArray &state)
{
    ServiceRecord record;
    record.address = QByteArray("\x7f\x00\x00\x02", 4);
    record.port = static_cast<quint16>(8081 + index);
    record.txt = {{"type", "tesk_plug"}, {"data1", state}};
    return record;
}

// Counts the look-ups (one per update event); when flipping, gives every
// device's record with its relay flipped each time.
class BenchEngine : public FakeEngine
{
public:
    explicit BenchEngine(bool flipping) : flipping(flipping) {}

    std::optional<ServiceRecord> latest(const QString &name) override
    {
        std::optional<ServiceRecord> record = FakeEngine::latest(name);
        const long count = ++lookups;
        if (record && flipping)
            record->txt[1].second = stateOf(count % 2 == 0, count);
        return record;
    }
    std::atomic<long> lookups{0};

private:
    const bool flipping;
};

QString nameOf(int index)
{
    return QStringLiteral("norvexa_%1._norvexa._tcp.local.").arg(index, 10, 10, QChar('0'));
}

// Every device's rssi moves once in driftPeriodMs, the devices taking turns.
void startDrift(BenchEngine *engine, int devices, QTimer *timer)
{
    constexpr int tickMs = 100;
    constexpr int driftPeriodMs = 5000;
    const int perTick = std::max(1, devices * tickMs / driftPeriodMs);
    QObject::connect(timer, &QTimer::timeout, [engine, devices, perTick, next = 0L]() mutable {
        for (int i = 0; i < perTick; ++i, ++next) {
            const int index = static_cast<int>(next % devices);
            engine->change(nameOf(index), recordOf(index, stateOf(true, 40 + next / devices)));
        }
    });
    timer->start(tickMs);
}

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
    QStringList arguments = app.arguments().mid(1);
    const bool avahi = arguments.removeAll("--avahi") > 0;
    const bool drift = arguments.removeAll("--drift") > 0;
    const int devices = std::max(1, arguments.value(0, "500").toInt());
    const int seconds = std::max(1, arguments.value(1, "10").toInt());

    std::unique_ptr<MdnsEngine> engine;
    BenchEngine *fake = nullptr;
    if (avahi) {
        engine = std::make_unique<AvahiEngine>();
    } else {
        auto bench = std::make_unique<BenchEngine>(!drift);
        fake = bench.get();
        for (int i = 0; i < devices; ++i)
            fake->setRecord(nameOf(i), recordOf(i, stateOf(true, 40)));
        engine = std::move(bench);
    }
    MainWindow window(std::move(engine));
    auto *table = window.findChild<QTableWidget *>("tableWidget");
    if (fake) {
        // The discovery thread browses as soon as it runs; announce once it has.
        QTimer::singleShot(200, [fake, devices] {
            for (int i = 0; i < devices; ++i)
                fake->announce(nameOf(i));
        });
    }

    QElapsedTimer sinceStart;
    sinceStart.start();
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

    long lookupsBefore = 0;
    double cpuBefore = 0;
    QTimer drifting;
    QTimer waitForRows;
    QObject::connect(&waitForRows, &QTimer::timeout, [&] {
        if (table->rowCount() < devices && sinceStart.elapsed() < 120000)
            return;
        waitForRows.stop();
        std::printf("%d of %d rows shown after %.1f s\n", table->rowCount(), devices,
                    static_cast<double>(sinceStart.elapsed()) / 1000.0);
        lookupsBefore = fake ? fake->lookups.load() : 0;
        cpuBefore = cpuSeconds();
        if (drift && fake)
            startDrift(fake, devices, &drifting);
        clock.start();
        probe.start();
        QTimer::singleShot(seconds * 1000, [&] {
            const double cpu = cpuSeconds() - cpuBefore;
            if (fake)
                std::printf("%ld update events in %d s\n", fake->lookups - lookupsBefore, seconds);
            std::printf("interface thread: 10 ms timer late by %.2f ms on average, %lld ms at worst\n",
                        ticks ? static_cast<double>(totalLateMs) / static_cast<double>(ticks) : 0.0,
                        static_cast<long long>(worstLateMs));
            std::printf("CPU: %.2f s in %d s for the whole process (%.0f%% of one core)\n", cpu, seconds,
                        100.0 * cpu / seconds);
            std::fflush(stdout);
            std::_Exit(0);
        });
    });
    waitForRows.start(50);
    return app.exec();
}
