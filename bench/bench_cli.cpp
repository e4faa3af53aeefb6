// tesk-cli as a script meets it, against large simulated fleets. Run it in
// the isolated world, which it needs for tesk-sim:
//
//   scripts/mdns-world.sh build/bench/bench_cli [ROUNDS=5]
//
// 1. 500 devices: `tesk-cli list --wait 1`, its wall time and the devices
//    it printed (goal: all 500 within 1.2 s); and, from `tesk-cli watch`,
//    when discovery had come to know the last of them.
// 2. 200 devices: `tesk-cli on --all --wait 5`, its wall time less the
//    wait (long enough for discovery to know all 200, so that every run
//    sends all 200 POSTs), against the same 200 POSTs made by curl from one
//    process (goal: at most 1.3 times curl); and `tesk-cli on` with the 200
//    IDs named, which sends as soon as all are found.
#include "deviceidentity.h"
#include "jsonwriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

const QHostAddress firstSimAddress(QStringLiteral("127.0.0.2"));
constexpr quint16 firstSimPort = 8081;
constexpr int listFleet = 500;
constexpr int commandFleet = 200;
constexpr int commandWaitSeconds = 5;
// A fleet that has just come up is still announcing itself, and a responder
// holds back answers it has just sent; devices on a LAN have been up for a
// while.
constexpr unsigned long fleetSettleMs = 5000;
// A responder multicasts a record at most once a second (RFC 6762 §6): a run
// that asks within a second of the last one's answers is not answered, and
// falls back to the daemon's resolves. Runs are spaced as a user's are.
constexpr unsigned long runPauseMs = 1500;

QString cliPath()
{
    return QCoreApplication::applicationDirPath() + "/../cli/tesk-cli";
}

bool startFleet(QProcess &sim, int count)
{
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QCoreApplication::applicationDirPath() + "/../tools/tesk-sim",
              {"--count", QString::number(count), "--drift", "0"});
    return sim.waitForStarted() && sim.waitForReadyRead(300000) && sim.readLine().contains("ready");
}

void stopFleet(QProcess &sim)
{
    sim.terminate();
    sim.waitForFinished(30000);
}

struct Timed
{
    qint64 ms = 0;
    QByteArray out;
    int exitCode = -1;
};

Timed timedRun(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    process.waitForFinished(120000);
    Timed timed;
    timed.ms = clock.elapsed();
    timed.out = process.readAllStandardOutput();
    timed.exitCode = process.exitCode();
    return timed;
}

qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

QString figures(const QList<qint64> &values)
{
    QStringList texts;
    for (qint64 value : values)
        texts << QString::number(value);
    return texts.join(' ');
}

// When `watch` has printed its `count`th coming, in ms from its start.
qint64 allKnownAfter(int count)
{
    QProcess watch;
    QElapsedTimer clock;
    clock.start();
    watch.start(cliPath(), {"watch"});
    int came = 0;
    while (came < count && clock.elapsed() < 30000) {
        watch.waitForReadyRead(100);
        while (watch.canReadLine())
            came += watch.readLine().startsWith("came ") ? 1 : 0;
    }
    const qint64 ms = clock.elapsed();
    watch.terminate();
    watch.waitForFinished(5000);
    return came == count ? ms : -1;
}

void benchList(int rounds)
{
    QList<qint64> walls, known, printed;
    for (int round = 0; round < rounds; ++round) {
        QThread::msleep(runPauseMs);
        const Timed run = timedRun(cliPath(), {"list", "--wait", "1"});
        walls << run.ms;
        printed << run.out.count('\n') - 1; // less the header
        QThread::msleep(runPauseMs);
        known << allKnownAfter(listFleet);
    }
    std::printf("list --wait 1, %d devices, %d rounds\n", listFleet, rounds);
    std::printf("  wall ms: %s (median %lld, max %lld; goal at most 1200)\n", qPrintable(figures(walls)),
                median(walls), *std::max_element(walls.begin(), walls.end()));
    std::printf("  devices printed: %s (fewest %lld of %d)\n", qPrintable(figures(printed)),
                *std::min_element(printed.begin(), printed.end()), listFleet);
    std::printf("  watch knew all after ms: %s (median %lld)\n", qPrintable(figures(known)), median(known));
}

QString curlScript(const QStringList &ids)
{
    QStringList transfers;
    for (int i = 0; i < ids.size(); ++i) {
        const DeviceIdentity device = DeviceIdentity::forIndex(i, firstSimAddress, firstSimPort);
        const std::string body = writeJson({{"deviceid", device.id.toStdString()}, {"data", {{"switch", "on"}}}});
        transfers << QStringLiteral("-s -o /dev/null --max-time 3 --data-binary '%1' http://%2:%3/zeroconf/switch")
                         .arg(QString::fromStdString(body), device.address.toString())
                         .arg(device.port);
    }
    return "curl " + transfers.join(" --next ");
}

void benchCommand(int rounds)
{
    QStringList ids;
    for (int i = 0; i < commandFleet; ++i)
        ids << DeviceIdentity::idForIndex(i);
    const QString script = curlScript(ids);
    QList<qint64> all, named, curl;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        const Timed allRun = timedRun(cliPath(), {"on", "--all", "--wait", QString::number(commandWaitSeconds)});
        all << allRun.ms - commandWaitSeconds * 1000;
        failures += allRun.exitCode != 0 || allRun.out.count(" succeed ") != commandFleet;
        const Timed namedRun = timedRun(cliPath(), QStringList{"on", "--wait", "10"} + ids);
        named << namedRun.ms;
        failures += namedRun.exitCode != 0 || namedRun.out.count(" succeed ") != commandFleet;
        curl << timedRun("sh", {"-c", script}).ms;
    }
    std::printf("on, %d devices, %d rounds (runs not all succeeding: %d)\n", commandFleet, rounds, failures);
    std::printf("  on --all --wait %d, wall less the wait, ms: %s (median %lld)\n", commandWaitSeconds,
                qPrintable(figures(all)), median(all));
    std::printf("  on ID x%d, wall ms: %s (median %lld)\n", commandFleet, qPrintable(figures(named)), median(named));
    std::printf("  curl, one process, ms: %s (median %lld)\n", qPrintable(figures(curl)), median(curl));
    std::printf("  ratio on --all (less the wait) / curl: %.2f (goal: at most 1.30)\n",
                double(median(all)) / double(median(curl)));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("TESK_WORLD_AVAHI_CMD")) {
        std::fprintf(stderr, "bench_cli: run me inside scripts/mdns-world.sh\n");
        return 2;
    }
    const int rounds = argc > 1 ? QString(argv[1]).toInt() : 5;
    if (rounds < 1 || rounds > 100) {
        std::fprintf(stderr, "usage: bench_cli [ROUNDS (1-100)]\n");
        return 2;
    }
    QTemporaryDir dir; // tesk-cli's log.txt goes here
    QDir::setCurrent(dir.path());

    for (const int count : {listFleet, commandFleet}) {
        QProcess sim;
        if (!startFleet(sim, count)) {
            std::fprintf(stderr, "bench_cli: tesk-sim did not start\n");
            return 1;
        }
        QThread::msleep(fleetSettleMs);
        if (count == listFleet)
            benchList(rounds);
        else
            benchCommand(rounds);
        std::fflush(stdout);
        stopFleet(sim);
    }
    return 0;
}
