// How the window keeps up on a LAN where devices die without a goodbye. Runs
// on the PC of scripts/mdns-lan.sh (bench/lan-bench.sh sets it all up):
// device host 1 holds the live devices, hosts 2, 3, ... the ones to kill.
// Phase 0 measures with every device alive; phase k cuts host k+1's link
// and goes on measuring, so each phase has more dead devices.
//
// One sample: switch a live device's relay by its HTTP command and time
// until the window's table shows it. A phase's samples are split by their
// start: in the first 125 s after the cut (Avahi's cache holds the dead
// devices' address records for 120 s) or later. Also reports, for each cut
// device, the time from the cut until its row leaves the table.
//
//   bench_lan [--phase-seconds S] [--removal-cap S] [--samples N]
//             LIVE DEAD_ON_HOST2 [DEAD_ON_HOST3 ...]
//
// Device `slot` of host h has the index (h-1)*100+slot, the address
// 10.77.h.(10+slot) and the port 8081+slot (as lan-bench.sh starts them).
#include "avahiengine.h"
#include "deviceidentity.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace {

constexpr int indexesPerHost = 100;
constexpr quint16 firstPort = 8081;
constexpr qint64 cacheLifeMs = 125000;
// A sample may outlast its phase, up to this; a pass that resolves 20 dead
// devices one after the other takes 100 s.
constexpr qint64 sampleCapMs = 150000;

struct Device
{
    int host = 0;
    int slot = 0;
    QString id;
};

Device deviceOf(int host, int slot)
{
    return {host, slot, DeviceIdentity::idForIndex((host - 1) * indexesPerHost + slot)};
}

struct Sample
{
    double seconds = 0;
    bool capped = false;
};

class LanBench
{
public:
    LanBench(QTableWidget *table, qint64 phaseMs, qint64 removalCapMs, int samplesPerPhase)
        : table(table)
        , phaseMs(phaseMs)
        , removalCapMs(removalCapMs)
        , samplesPerPhase(samplesPerPhase)
    {
        clock.start();
    }

    bool waitForRows(int count, qint64 timeoutMs);
    void runPhase(const std::vector<Device> &live, int cutHost, const std::vector<Device> &cut, int deadSoFar);

private:
    int rowOf(const QString &id) const;
    bool shownOn(int row) const;
    bool waitFor(const std::function<bool()> &condition, qint64 timeoutMs);
    std::optional<Sample> sample(const Device &device, qint64 deadlineMs);
    void watchRemovals();
    static bool post(const Device &device, bool on);
    static void report(const char *label, std::vector<Sample> samples, const char *missed);
    void reportRemovals(int cutHost, const std::vector<Device> &cut) const;

    QTableWidget *table;
    qint64 phaseMs;
    qint64 removalCapMs;
    int samplesPerPhase;
    QElapsedTimer clock;
    qint64 cutAtMs = -1;
    // Cut devices not yet gone, and how long the gone ones took.
    std::vector<Device> watched;
    std::map<QString, qint64> removedAfterMs;
};

int LanBench::rowOf(const QString &id) const
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == id)
            return row;
    }
    return -1;
}

// The "ON" cell has a background exactly when the relay is on.
bool LanBench::shownOn(int row) const
{
    const QTableWidgetItem *item = table->item(row, 2);
    return item && item->data(Qt::BackgroundRole).isValid();
}

// Runs the event loop until `condition` holds, checking every 5 ms.
bool LanBench::waitFor(const std::function<bool()> &condition, qint64 timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() >= timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
        watchRemovals();
    }
    return true;
}

bool LanBench::waitForRows(int count, qint64 timeoutMs)
{
    return waitFor([this, count] { return table->rowCount() >= count; }, timeoutMs);
}

void LanBench::watchRemovals()
{
    const qint64 now = clock.elapsed();
    for (auto it = watched.begin(); it != watched.end();) {
        if (rowOf(it->id) < 0) {
            removedAfterMs[it->id] = now - cutAtMs;
            it = watched.erase(it);
        } else {
            ++it;
        }
    }
}

bool LanBench::post(const Device &device, bool on)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("10.77.%1.%2").arg(device.host).arg(10 + device.slot),
                         quint16(firstPort + device.slot));
    if (!socket.waitForConnected(3000))
        return false;
    const QByteArray body = "{\"deviceid\":\"" + device.id.toLatin1() + "\",\"data\":{\"switch\":\""
                            + (on ? "on" : "off") + "\"}}";
    socket.write("POST /zeroconf/switch HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size())
                 + "\r\n\r\n" + body);
    return socket.waitForBytesWritten(3000);
}

std::optional<Sample> LanBench::sample(const Device &device, qint64 deadlineMs)
{
    const int row = rowOf(device.id);
    const bool on = row >= 0 && !shownOn(row);
    QElapsedTimer took;
    took.start();
    if (row < 0 || !post(device, on)) {
        std::printf("  device %s: not shown or not reached\n", qPrintable(device.id));
        return std::nullopt;
    }
    const bool shown = waitFor(
        [this, &device, on] {
            const int now = rowOf(device.id);
            return now >= 0 && shownOn(now) == on;
        },
        std::max<qint64>(0, deadlineMs - clock.elapsed()));
    return Sample{double(took.elapsed()) / 1000.0, !shown};
}

void LanBench::report(const char *label, std::vector<Sample> samples, const char *missed)
{
    if (samples.empty()) {
        std::printf("  %-28s no samples\n", label);
        return;
    }
    std::sort(samples.begin(), samples.end(), [](const Sample &a, const Sample &b) { return a.seconds < b.seconds; });
    const auto at = [&samples](double share) {
        const Sample &s = samples[std::min(samples.size() - 1, size_t(share * double(samples.size() - 1) + 0.5))];
        return QStringLiteral("%1%2 s").arg(s.capped ? "> " : "").arg(s.seconds, 0, 'f', 2);
    };
    const long capped = std::count_if(samples.begin(), samples.end(), [](const Sample &s) { return s.capped; });
    std::printf("  %-28s n=%-3zu p50 %-10s p95 %-10s max %-10s (%ld %s)\n", label, samples.size(),
                qPrintable(at(0.5)), qPrintable(at(0.95)), qPrintable(at(1.0)), capped, missed);
    std::fflush(stdout);
}

// Rows still there at the cap count as not removed.
void LanBench::reportRemovals(int cutHost, const std::vector<Device> &cut) const
{
    std::vector<Sample> times;
    for (const Device &device : cut) {
        const auto found = removedAfterMs.find(device.id);
        if (found != removedAfterMs.end() && found->second <= removalCapMs)
            times.push_back({double(found->second) / 1000.0, false});
        else
            times.push_back({double(removalCapMs) / 1000.0, true});
    }
    const QByteArray label = "removal after cut of host " + QByteArray::number(cutHost);
    report(label.constData(), times, "not removed by then");
}

void LanBench::runPhase(const std::vector<Device> &live, int cutHost, const std::vector<Device> &cut, int deadSoFar)
{
    std::printf("%d dead devices (%s)\n", deadSoFar,
                cutHost ? qPrintable(QStringLiteral("host %1 cut now").arg(cutHost)) : "all alive");
    std::fflush(stdout);
    const qint64 start = clock.elapsed();
    watched = cut;
    removedAfterMs.clear();
    if (cutHost) {
        const QStringList command = QProcess::splitCommand(qEnvironmentVariable("TESK_LAN_CUT"));
        cutAtMs = clock.elapsed();
        if (command.isEmpty() || QProcess::execute(command.first(), command.mid(1) << QString::number(cutHost)) != 0)
            std::printf("  cutting host %d failed\n", cutHost);
    }
    std::vector<Sample> early, late;
    int failures = 0;
    for (size_t next = 0;; ++next) {
        const qint64 now = clock.elapsed();
        const bool enough = cutHost ? now - start >= phaseMs : int(early.size()) >= samplesPerPhase;
        if (enough)
            break;
        const bool isLate = cutHost && now - cutAtMs >= cacheLifeMs;
        const auto s = sample(live[next % live.size()], now + sampleCapMs);
        if (s)
            (isLate ? late : early).push_back(*s);
        else if (++failures > samplesPerPhase)
            break;
        else
            waitFor([] { return false; }, 1000);
    }
    const char missed[] = "not shown within 150 s";
    if (!cutHost) {
        report("relay -> table", early, missed);
        return;
    }
    report("relay -> table, first 125 s", early, missed);
    report("relay -> table, after 125 s", late, missed);
    reportRemovals(cutHost, cut);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    qint64 phaseSeconds = 240;
    qint64 removalCapSeconds = 120;
    int samples = 20;
    while (arguments.size() >= 2 && arguments.first().startsWith(QLatin1String("--"))) {
        const QString option = arguments.takeFirst();
        const int value = arguments.takeFirst().toInt();
        if (option == QLatin1String("--phase-seconds"))
            phaseSeconds = value;
        else if (option == QLatin1String("--removal-cap"))
            removalCapSeconds = value;
        else if (option == QLatin1String("--samples"))
            samples = value;
    }
    if (arguments.size() < 2 || qEnvironmentVariable("TESK_LAN_CUT").isEmpty()) {
        std::fprintf(stderr, "usage (on the PC of scripts/mdns-lan.sh): bench_lan [--phase-seconds S] "
                             "[--removal-cap S] [--samples N] LIVE DEAD_ON_HOST2 [DEAD_ON_HOST3 ...]\n");
        return 2;
    }
    std::vector<Device> live;
    for (int slot = 0; slot < arguments[0].toInt(); ++slot)
        live.push_back(deviceOf(1, slot));
    std::vector<std::vector<Device>> doomed;
    int total = int(live.size());
    for (int host = 2; host < arguments.size() + 1; ++host) {
        doomed.emplace_back();
        for (int slot = 0; slot < arguments[host - 1].toInt(); ++slot)
            doomed.back().push_back(deviceOf(host, slot));
        total += int(doomed.back().size());
    }

    MainWindow window(std::make_unique<AvahiEngine>());
    window.show();
    LanBench bench(window.findChild<QTableWidget *>(QStringLiteral("tableWidget")), phaseSeconds * 1000,
                   removalCapSeconds * 1000, samples);
    QElapsedTimer start;
    start.start();
    if (!bench.waitForRows(total, 90000)) {
        std::printf("not every device was shown within 90 s\n");
        return 1;
    }
    std::printf("%d rows shown after %.1f s\n", total, double(start.elapsed()) / 1000.0);
    bench.runPhase(live, 0, {}, 0);
    int dead = 0;
    for (size_t k = 0; k < doomed.size(); ++k) {
        dead += int(doomed[k].size());
        bench.runPhase(live, int(k) + 2, doomed[k], dead);
    }
    std::fflush(stdout);
    std::_Exit(0);
}
