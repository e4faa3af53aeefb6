// How soon a relay change reaches the window's table. One sample: switch a
// device's relay by its HTTP command and time until the table shows it.
// The window runs in this process, as the tool would; bench/lan-bench.sh
// sets up the world and the devices, and runs this.
//
//   bench_lan [--phase-seconds S] [--removal-cap S] [--samples N]
//             LIVE DEAD_ON_HOST2 [DEAD_ON_HOST3 ...]
//
// On a LAN where devices die without a goodbye (on the PC of
// scripts/mdns-lan.sh): device host 1 holds the live devices, hosts 2, 3,
// ... the ones to kill. Phase 0 measures with every device alive; phase k
// cuts host k+1's link and goes on measuring, so each phase has more dead
// devices. A phase's samples are split by their start: in the first 125 s
// after the cut (Avahi's cache holds the dead devices' address records for
// 120 s) or later. Also reports, for each cut device, the time from the cut
// until its row leaves the table.
//
//   bench_lan --live [--loopback] [--samples N] [--flood KIND] COUNT_ON_HOST1 [COUNT_ON_HOST2 ...]
//
// A large live fleet, none dead (default 100 samples): each sample switches
// a random device of the whole fleet, after a random pause of up to 0.5 s
// so that samples do not keep step with the engine. Measuring starts 10 s
// after every row is shown. With --loopback the fleet of COUNT_ON_HOST1
// runs on loopback in the single-host world (scripts/mdns-world.sh).
//
// With --flood (on the test LAN) each sample is also timed from the
// device's announcement on the wire to the table, and the process's CPU
// share, memory and the receive-buffer drops of its sockets are measured
// over the samples. KIND "none" measures so without junk; "announce" or
// "malformed" first starts tools/mdns-junk on the host after the last
// device host, 10000 packets a second of that kind, until the samples end.
//
// Device `slot` of LAN host h has the index (h-1)*1000+slot, the address
// 10.77.h.(10+slot) and the port 8081+slot; on loopback, the index slot,
// the address 127.0.0.2 + slot (skipping .0 and .255) and the same port,
// as bench/fleet-lib.sh starts them.
#include "avahiengine.h"
#include "wirewatcher.h"
#include "deviceidentity.h"
#include "mainwindow.h"

#include <QApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRandomGenerator>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <time.h>

namespace {

constexpr int indexesPerHost = 1000;
constexpr quint16 firstPort = 8081;
constexpr qint64 cacheLifeMs = 125000;
// A sample may outlast its phase, up to this; a pass that resolves 20 dead
// devices one after the other takes 100 s.
constexpr qint64 sampleCapMs = 150000;
constexpr char notShown[] = "not shown within 150 s";
// Under junk a change that is lost waits for a probe; longer than this it
// counts as not shown.
constexpr qint64 floodSampleCapMs = 10000;
constexpr char notShownUnderJunk[] = "not shown within 10 s";
constexpr int maxPauseMs = 500;
constexpr qint64 settleMs = 10000;

using Device = DeviceIdentity;

// Host 0 stands for loopback in the single-host world.
Device deviceOf(int host, int slot)
{
    const QHostAddress first(host ? QStringLiteral("10.77.%1.10").arg(host) : QStringLiteral("127.0.0.2"));
    return DeviceIdentity::forIndex(slot, first, firstPort, host ? (host - 1) * indexesPerHost : 0);
}

struct Sample
{
    double seconds = 0;
    bool capped = false;
    // From the announcement on the wire to the table; none when it was not
    // heard (or not watched).
    std::optional<double> fromWire;
};

qint64 processCpuNs()
{
    timespec used = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return qint64(used.tv_sec) * 1000000000 + used.tv_nsec;
}

qint64 rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).simplified().split(' ').value(0).toLongLong();
    }
    return 0;
}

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
    void reportMissing(const std::vector<Device> &fleet) const;
    void runPhase(const std::vector<Device> &live, int cutHost, const std::vector<Device> &cut, int deadSoFar);
    void runFleet(const std::vector<Device> &fleet);
    void runFlood(const std::vector<Device> &fleet, const QString &kind, int junkHost);

private:
    int rowOf(const QString &id) const;
    bool shownOn(int row) const;
    bool waitFor(const std::function<bool()> &condition, qint64 timeoutMs);
    std::optional<Sample> sample(const Device &device, qint64 deadlineMs);
    std::vector<Sample> takeSamples(const std::vector<Device> &fleet, qint64 capMs = sampleCapMs);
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
    std::unique_ptr<WireWatcher> wire;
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

void LanBench::reportMissing(const std::vector<Device> &fleet) const
{
    std::printf("%d of %zu devices shown; not shown:", table->rowCount(), fleet.size());
    for (const Device &device : fleet) {
        if (rowOf(device.id) < 0)
            std::printf(" %s (%s:%u)", qPrintable(device.id), qPrintable(device.address.toString()), device.port);
    }
    std::printf("\n");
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
    socket.connectToHost(device.address, device.port);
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
    const qint64 postedNs = WireWatcher::realtimeNs();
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
    Sample taken{double(took.elapsed()) / 1000.0, !shown, std::nullopt};
    const qint64 shownNs = WireWatcher::realtimeNs();
    if (const std::optional<qint64> heardNs = wire ? wire->firstHeard(device.id, on, postedNs) : std::nullopt)
        taken.fromWire = double(shownNs - *heardNs) / 1e9;
    return taken;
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
            times.push_back({double(found->second) / 1000.0, false, std::nullopt});
        else
            times.push_back({double(removalCapMs) / 1000.0, true, std::nullopt});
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
    if (!cutHost) {
        report("relay -> table", early, notShown);
        return;
    }
    report("relay -> table, first 125 s", early, notShown);
    report("relay -> table, after 125 s", late, notShown);
    reportRemovals(cutHost, cut);
}

void LanBench::runFleet(const std::vector<Device> &fleet)
{
    waitFor([] { return false; }, settleMs);
    std::printf("%zu live devices, a random one each sample\n", fleet.size());
    std::fflush(stdout);
    report("relay -> table", takeSamples(fleet), notShown);
}

std::vector<Sample> LanBench::takeSamples(const std::vector<Device> &fleet, qint64 capMs)
{
    QRandomGenerator *random = QRandomGenerator::global();
    std::vector<Sample> samples;
    int failures = 0;
    while (int(samples.size()) < samplesPerPhase && failures <= samplesPerPhase) {
        waitFor([] { return false; }, random->bounded(maxPauseMs));
        const auto s = sample(fleet[random->bounded(quint32(fleet.size()))], clock.elapsed() + capMs);
        if (s)
            samples.push_back(*s);
        else
            ++failures;
    }
    return samples;
}

// The junk runs on `junkHost`, from its first address.
void LanBench::runFlood(const std::vector<Device> &fleet, const QString &kind, int junkHost)
{
    const QString junkAddress = QStringLiteral("10.77.%1.1").arg(junkHost);
    wire = std::make_unique<WireWatcher>(QHostAddress(QStringLiteral("10.77.0.1")),
                                         std::vector<QHostAddress>{QHostAddress(junkAddress)});
    if (!wire->isListening()) {
        std::printf("cannot watch the wire\n");
        return;
    }
    waitFor([] { return false; }, settleMs);
    QProcess junk;
    if (kind != QLatin1String("none")) {
        const QStringList command = QProcess::splitCommand(qEnvironmentVariable("TESK_LAN_ON_HOST"));
        junk.start(command.value(0), command.mid(1) << QString::number(junkHost)
                                         << QCoreApplication::applicationDirPath() + "/../tools/mdns-junk"
                                         << "--kind" << kind << "--address" << junkAddress << "--seconds"
                                         << "3600");
        if (!waitFor([&junk] { return junk.canReadLine() || junk.state() == QProcess::NotRunning; }, 60000)
            || !junk.readLine().startsWith("mdns-junk: sending")) {
            std::printf("the junk did not start: %s\n", junk.readAllStandardError().constData());
            return;
        }
        // Lets the backlog that the junk makes build up.
        waitFor([] { return false; }, 3000);
    }
    std::printf("%zu live devices, junk: %s\n", fleet.size(), qPrintable(kind));
    std::fflush(stdout);
    const qint64 cpuFrom = processCpuNs() - wire->cpuNs();
    const qint64 rssFrom = rssKb();
    const quint64 dropsFrom = wire->dropsOfOtherSockets();
    QElapsedTimer wall;
    wall.start();
    std::vector<Sample> samples = takeSamples(fleet, floodSampleCapMs);
    const double cpuShare = double(processCpuNs() - wire->cpuNs() - cpuFrom) / 1e4 / double(wall.elapsed());
    const qint64 rssTo = rssKb();
    const quint64 dropsTo = wire->dropsOfOtherSockets();
    const int rows = table->rowCount();
    if (junk.state() != QProcess::NotRunning) {
        junk.terminate();
        junk.waitForFinished(5000);
    }
    report("relay -> table", samples, notShownUnderJunk);
    std::vector<Sample> fromWire;
    for (const Sample &s : samples) {
        if (s.fromWire)
            fromWire.push_back({*s.fromWire, s.capped, std::nullopt});
    }
    report("wire -> table", fromWire, notShownUnderJunk);
    std::printf("  %zu samples without their announcement heard; CPU %.1f %% of a core; RSS %lld -> %lld kB; "
                "receive-buffer drops of the tool's sockets %llu; %d rows\n",
                samples.size() - fromWire.size(), cpuShare, rssFrom, rssTo,
                (unsigned long long)(dropsTo - dropsFrom), rows);
    std::fflush(stdout);
}

struct Options
{
    qint64 phaseSeconds = 240;
    qint64 removalCapSeconds = 120;
    int samples = 0;
    bool live = false;
    bool loopback = false;
    QString flood;
    QStringList counts;
};

const char usage[] = "usage: bench_lan [--phase-seconds S] [--removal-cap S] [--samples N] "
                     "LIVE DEAD_ON_HOST2 [DEAD_ON_HOST3 ...]   (on the PC of scripts/mdns-lan.sh)\n"
                     "       bench_lan --live [--loopback] [--samples N] [--flood none|announce|malformed]\n"
                     "                 COUNT_ON_HOST1 [COUNT_ON_HOST2 ...]\n";

std::optional<Options> parse(QStringList arguments)
{
    Options options;
    while (!arguments.isEmpty() && arguments.first().startsWith(QLatin1String("--"))) {
        const QString option = arguments.takeFirst();
        if (option == QLatin1String("--live")) {
            options.live = true;
            continue;
        }
        if (option == QLatin1String("--loopback")) {
            options.loopback = true;
            continue;
        }
        if (option == QLatin1String("--flood")) {
            options.flood = arguments.isEmpty() ? QString() : arguments.takeFirst();
            if (!QStringList{"none", "announce", "malformed"}.contains(options.flood))
                return std::nullopt;
            continue;
        }
        const int value = arguments.isEmpty() ? 0 : arguments.takeFirst().toInt();
        if (option == QLatin1String("--phase-seconds"))
            options.phaseSeconds = value;
        else if (option == QLatin1String("--removal-cap"))
            options.removalCapSeconds = value;
        else if (option == QLatin1String("--samples"))
            options.samples = value;
        else
            return std::nullopt;
    }
    options.counts = arguments;
    // The test LAN's addresses exist only inside its world: elsewhere they
    // would route out of the machine.
    if (!options.loopback && qEnvironmentVariable("TESK_LAN_HOSTS").isEmpty())
        return std::nullopt;
    if (!options.samples)
        options.samples = options.live ? 100 : 20;
    if (options.samples < 1 || options.counts.isEmpty())
        return std::nullopt;
    if (options.live)
        return options.loopback && (options.counts.size() > 1 || !options.flood.isEmpty()) ? std::nullopt
                                                                                          : std::optional<Options>(options);
    if (!options.flood.isEmpty())
        return std::nullopt;
    // The dead phases cut hosts of the test LAN.
    if (options.loopback || options.counts.size() < 2 || qEnvironmentVariable("TESK_LAN_CUT").isEmpty())
        return std::nullopt;
    return options;
}

// Device host i (from 1) runs counts[i-1] devices; on loopback, host 0.
std::vector<std::vector<Device>> devicesOf(const Options &options)
{
    std::vector<std::vector<Device>> hosts;
    for (int i = 0; i < options.counts.size(); ++i) {
        hosts.emplace_back();
        for (int slot = 0; slot < options.counts[i].toInt(); ++slot)
            hosts.back().push_back(deviceOf(options.loopback ? 0 : i + 1, slot));
    }
    return hosts;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const std::optional<Options> options = parse(app.arguments().mid(1));
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::vector<std::vector<Device>> hosts = devicesOf(*options);
    std::vector<Device> fleet;
    for (const std::vector<Device> &host : hosts)
        fleet.insert(fleet.end(), host.begin(), host.end());
    const int total = int(fleet.size());

    MainWindow window(std::make_unique<AvahiEngine>());
    window.show();
    LanBench bench(window.findChild<QTableWidget *>(QStringLiteral("tableWidget")), options->phaseSeconds * 1000,
                   options->removalCapSeconds * 1000, options->samples);
    QElapsedTimer start;
    start.start();
    // A large fleet takes longer to list in full.
    if (!bench.waitForRows(total, std::max<qint64>(90000, total * 200))) {
        std::printf("after %.0f s, ", double(start.elapsed()) / 1000.0);
        bench.reportMissing(fleet);
        // Ends as the success path does, without tearing down the running engine.
        std::fflush(stdout);
        std::_Exit(1);
    }
    std::printf("%d rows shown after %.1f s\n", total, double(start.elapsed()) / 1000.0);
    if (!options->flood.isEmpty()) {
        bench.runFlood(fleet, options->flood, int(hosts.size()) + 1);
    } else if (options->live) {
        bench.runFleet(fleet);
    } else {
        bench.runPhase(hosts[0], 0, {}, 0);
        int dead = 0;
        for (size_t k = 1; k < hosts.size(); ++k) {
            dead += int(hosts[k].size());
            bench.runPhase(hosts[0], int(k) + 1, hosts[k], dead);
        }
    }
    std::fflush(stdout);
    std::_Exit(0);
}
