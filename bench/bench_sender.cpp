// The command worker's sender against a bare HTTP client, and what a device
// that never answers costs. Run it in the isolated world, which it needs for
// tesk-sim and for its firewall rule (private to the world's network):
//
//   scripts/mdns-world.sh build/bench/bench_sender [DEVICES=200]
//
// 1. One batch of "Info" to DEVICES simulated devices through ThreadForQT
//    (its request log included), against the same POSTs made one after
//    another by curl. Prints both totals, the time per device and the ratio.
// 2. Five devices whose connection attempts vanish (a firewall drops them)
//    and five that accept and never answer: the time each one costs.
#include "deviceidentity.h"
#include "jsonwriter.h"
#include "threadforqt.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr int stalledCount = 5;
const QHostAddress firstSimAddress(QStringLiteral("127.0.0.2"));
constexpr quint16 firstSimPort = 8081;
// Where nothing answers: the firewall rule below drops every packet.
const QString droppedAddress = QStringLiteral("127.0.1.%1");
constexpr quint16 droppedPort = 9000;

bool run(const QString &program, const QStringList &arguments)
{
    return QProcess::execute(program, arguments) == 0;
}

bool dropTrafficToStalledDevices()
{
    return run("nft", {"add", "table", "ip", "bench_sender"})
        && run("nft", {"add", "chain", "ip", "bench_sender", "out", "{ type filter hook output priority 0 ; }"})
        && run("nft", {"add", "rule", "ip", "bench_sender", "out", "ip", "daddr", "127.0.1.0/24", "tcp", "dport",
                       QString::number(droppedPort), "drop"});
}

struct Timed
{
    qint64 totalMs = 0;
    qint64 exchangeMs = -1;  // curl's own time for its POSTs, when known
    QList<qint64> perDeviceMs;
    int succeeded = 0;
};

// One worker run; each message is stamped on the worker's own thread.
Timed runWorker(const DeviceStatusMap &map, const QStringList &ids, int command)
{
    ThreadForQT worker(nullptr, WorkerTask{&map, ids, command, {{"b", "null"}}});
    Timed timed;
    QElapsedTimer clock;
    qint64 previous = 0;
    QObject::connect(&worker, &ThreadForQT::run_test_Thread, &worker, [&](const QString &text) {
        const qint64 now = clock.elapsed();
        if (text == QLatin1String("END"))
            return;
        timed.perDeviceMs << now - previous;
        previous = now;
        if (succeeded(nlohmann::ordered_json::parse(text.section('\n', 1, 1).toStdString(), nullptr, false)))
            ++timed.succeeded;
    }, Qt::DirectConnection);
    clock.start();
    worker.start();
    worker.wait();
    timed.totalMs = clock.elapsed();
    return timed;
}

// The same POSTs by curl, one after another: each in a process of its own,
// as a shell loop makes them, or all from one process (`--next`), which
// leaves out curl's start-up. Every POST's own time is summed as well.
Timed runCurl(const DeviceStatusMap &map, const QStringList &ids, bool processEach)
{
    QStringList transfers;
    for (const QString &id : ids) {
        const DeviceAddress device = *map.address(id);
        const std::string body = writeJson({{"deviceid", id.toStdString()}, {"data", nlohmann::ordered_json::object()}});
        transfers << QStringLiteral("-s -o /dev/null -w '%{http_code} %{time_total}\\n' --max-time 3 "
                                    "--data-binary '%1' http://%2:%3/zeroconf/info")
                         .arg(QString::fromStdString(body), device.ip, device.port);
    }
    const QString script = processEach ? "curl " + transfers.join("\ncurl ") : "curl " + transfers.join(" --next ");
    Timed timed;
    QElapsedTimer clock;
    clock.start();
    QProcess shell;
    shell.start("sh", {"-c", script});
    shell.waitForFinished(-1);
    timed.totalMs = clock.elapsed();
    double exchangeSeconds = 0;
    for (const QByteArray &line : shell.readAllStandardOutput().split('\n')) {
        if (line.startsWith("200 ")) {
            ++timed.succeeded;
            exchangeSeconds += line.mid(4).toDouble();
        }
    }
    timed.exchangeMs = qint64(exchangeSeconds * 1000.0);
    return timed;
}

void printRow(const char *label, const Timed &timed, int count)
{
    std::printf("  %-24s: %6lld ms total, %7.2f ms per device, %d succeeded", label, timed.totalMs,
                double(timed.totalMs) / count, timed.succeeded);
    if (timed.exchangeMs >= 0)
        std::printf(" (its POSTs alone: %lld ms)", timed.exchangeMs);
    std::printf("\n");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("TESK_WORLD_AVAHI_CMD")) {
        std::fprintf(stderr, "bench_sender: run me inside scripts/mdns-world.sh\n");
        return 2;
    }
    const int count = argc > 1 ? QString(argv[1]).toInt() : 200;
    if (count < 1 || count > 1000) {
        std::fprintf(stderr, "usage: bench_sender [DEVICES (1-1000)]\n");
        return 2;
    }
    QTemporaryDir dir; // the worker's log.txt goes here
    QDir::setCurrent(dir.path());

    // count plain devices, then stalledCount that accept and never answer.
    QStringList simArguments = {"--count", QString::number(count + stalledCount), "--drift", "0"};
    for (int i = count; i < count + stalledCount; ++i)
        simArguments << "--fault" << QStringLiteral("%1:silent").arg(i);
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QCoreApplication::applicationDirPath() + "/../tools/tesk-sim", simArguments);
    if (!sim.waitForStarted() || !sim.waitForReadyRead(120000) || !sim.readLine().contains("ready")) {
        std::fprintf(stderr, "bench_sender: tesk-sim did not start\n");
        return 1;
    }
    if (!dropTrafficToStalledDevices()) {
        std::fprintf(stderr, "bench_sender: could not set up the firewall rule (nft)\n");
        return 1;
    }

    DeviceStatusMap map;
    QStringList plain, silent, dropped;
    for (int i = 0; i < count + stalledCount; ++i) {
        const DeviceIdentity device = DeviceIdentity::forIndex(i, firstSimAddress, firstSimPort);
        map.store(device.id, DeviceStatus{device.address.toString(), QString::number(device.port), false, {}, false, {}, {}});
        (i < count ? plain : silent) << device.id;
    }
    for (int i = 1; i <= stalledCount; ++i) {
        const QString id = QStringLiteral("dropped%1").arg(i, 3, 10, QChar('0'));
        map.store(id, DeviceStatus{droppedAddress.arg(i), QString::number(droppedPort), false, {}, false, {}, {}});
        dropped << id;
    }

    runWorker(map, plain.mid(0, 5), 8); // warm-up: first connections, libraries loaded
    const Timed tool = runWorker(map, plain, 8);
    const Timed curlOne = runCurl(map, plain, false);
    const Timed curlEach = runCurl(map, plain, true);
    std::printf("batch of %d devices, command 8 (Info)\n", count);
    printRow("tool sender (ThreadForQT)", tool, count);
    printRow("curl, one process", curlOne, count);
    printRow("curl, a process each", curlEach, count);
    std::printf("  ratio tool / curl one process: %.2f (goal: at most 1.30)\n", double(tool.totalMs) / double(curlOne.totalMs));
    std::printf("  ratio tool / curl a process each: %.2f\n", double(tool.totalMs) / double(curlEach.totalMs));
    std::printf("  per-device overhead over curl one process: %+.2f ms\n",
                double(tool.totalMs - curlOne.totalMs) / count);

    for (const auto &[label, ids] : {std::pair{"connection dropped", dropped}, std::pair{"accepts, never answers", silent}}) {
        const Timed stalled = runWorker(map, ids, 8);
        std::printf("%d devices, %s:", stalledCount, label);
        bool inRange = true;
        for (qint64 ms : stalled.perDeviceMs) {
            std::printf(" %.3f s", double(ms) / 1000.0);
            inRange = inRange && ms >= 3000 && ms <= 3200;
        }
        std::printf("  -> %s\n", inRange ? "each within 3.0-3.2 s" : "NOT within 3.0-3.2 s");
    }

    run("nft", {"delete", "table", "ip", "bench_sender"});
    sim.terminate();
    sim.waitForFinished(10000);
    return 0;
}
