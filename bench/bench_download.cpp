// How fast the firmware download server hands out an image, against nginx
// serving the same file on loopback: the same client fetches a 500000-byte
// image as 4096-byte ranges, one after another on one connection, from
// each server in turn. Prints the median time per image of each and their
// ratio. nginx runs from a private configuration in a temporary folder, on
// 127.0.0.1 only, and is stopped by its PID at the end.
//
//   bench_download [ROUNDS=30]
#include "rangeclient.h"
#include "severthreadforqt.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// 500000 is not a multiple of 4096, so fetching needs 123 ranges. The last one asks for bytes
// 499712 to 503807, past the end, and the whole image matches only if that reply carries just the
// 288 bytes that are left.
constexpr int imageSize = 500000;
constexpr int rangeSize = 4096;
const QString loopback = QStringLiteral("127.0.0.1");

// Binds a free loopback port and reports it. The probe closes when it goes out of scope, which
// leaves the port free for nginx to bind. Returns 0 if the listen fails.
int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

bool writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Byte i is (i*7)%256; for example, byte 37 is 259%256 = 3. Because 7 is odd, each run of 256
// bytes holds every byte value once, so shifted or missing ranges show up in the comparison.
QByteArray image()
{
    QByteArray bytes(imageSize, '\0');
    for (int i = 0; i < imageSize; ++i)
        bytes[i] = char((i * 7) % 256);
    return bytes;
}

// Nanoseconds for one whole image on a new connection, or -1 when the
// bytes that came are not the image.
qint64 fetchImage(int port, const QByteArray &expected)
{
    RangeClient client;
    QElapsedTimer clock;
    // Starting the clock before connecting counts the connection setup in each image's time.
    clock.start();
    if (!client.connectTo(loopback, port))
        return -1;
    QByteArray received;
    RangeClient::Response response;
    // Ranges are inclusive: first=0 asks for 0..4095, the next for 4096..8191.
    for (int first = 0; first < imageSize; first += rangeSize) {
        if (!client.fetch(QStringLiteral("/i/morva.bin"), first, first + rangeSize - 1, response))
            return -1;
        received += response.body;
    }
    // The time is read before the comparison, so checking the bytes is not part of the
    // measurement.
    const qint64 elapsed = clock.nsecsElapsed();
    return received == expected ? elapsed : -1;
}

QString nginxConfig(const QString &dir, int port)
{
    return QStringLiteral(
               "daemon off;\n"
               "worker_processes 1;\n"
               "pid %1/nginx.pid;\n"
               "error_log %1/error.log;\n"
               "events { worker_connections 64; }\n"
               "http {\n"
               "    access_log off;\n"
               "    keepalive_requests 100000;\n"
               "    client_body_temp_path %1/tmp;\n"
               "    proxy_temp_path %1/tmp;\n"
               "    fastcgi_temp_path %1/tmp;\n"
               "    uwsgi_temp_path %1/tmp;\n"
               "    scgi_temp_path %1/tmp;\n"
               "    server {\n"
               "        listen 127.0.0.1:%2;\n"
               "        root %1/www;\n"
               "    }\n"
               "}\n")
        .arg(dir)
        .arg(port);
}

bool startNginx(QProcess &nginx, const QString &dir, int port)
{
    // The image is copied by its relative name, so this depends on main having made the working
    // folder current and written morva.bin there.
    if (!QDir(dir).mkpath(QStringLiteral("www/i")) || !QDir(dir).mkpath(QStringLiteral("tmp"))
        || !QFile::copy(QStringLiteral("morva.bin"), dir + QStringLiteral("/www/i/morva.bin"))
        || !writeFile(dir + QStringLiteral("/nginx.conf"), nginxConfig(dir, port).toLatin1()))
        return false;
    // nginx's workers drop to an unprivileged user, who must reach the file.
    const QFileDevice::Permissions reachable = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther;
    QFile::setPermissions(QFileInfo(dir).path(), reachable);  // the temporary folder
    QFile::setPermissions(dir, reachable);
    nginx.start(QStringLiteral("nginx"), {QStringLiteral("-p"), dir, QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf"),
                                          QStringLiteral("-e"), dir + QStringLiteral("/error.log")});
    if (!nginx.waitForStarted(5000))
        return false;
    // The process having started does not mean nginx is listening yet, so this tries to connect up
    // to 100 times, 50 ms apart.
    for (int attempt = 0; attempt < 100; ++attempt) {
        RangeClient probe(100);
        if (probe.connectTo(loopback, port))
            return true;
        QThread::msleep(50);
    }
    return false;
}

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    // Takes the upper middle for an even count: with 30 values, index 15, the 16th smallest.
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A missing argument gives 30; a non-numeric one reads as 0 and is raised to 1.
    const int rounds = qMax(1, app.arguments().value(1, QStringLiteral("30")).toInt());
    QTemporaryDir work;
    const QByteArray bytes = image();
    if (!work.isValid() || !QDir::setCurrent(work.path()) || !writeFile(QStringLiteral("morva.bin"), bytes)) {
        std::fprintf(stderr, "cannot prepare a working folder\n");
        return 1;
    }
    // The port is taken before the download server is created, so both servers listen on loopback
    // at once.
    const int nginxPort = freePort();
    QString why;
    std::unique_ptr<SeverThreadForQT> server = SeverThreadForQT::create(loopback, loopback, &why);
    if (!server) {
        std::fprintf(stderr, "download server: %s\n", qPrintable(why));
        return 1;
    }
    const int ourPort = server->port();
    server->start();
    QProcess nginx;
    if (!startNginx(nginx, work.path() + QStringLiteral("/nginx"), nginxPort)) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }

    std::vector<qint64> ours, theirs;
    // Alternating the two servers in each round spreads any drift in machine load over both.
    for (int round = 0; round < rounds; ++round) {
        ours.push_back(fetchImage(ourPort, bytes));
        theirs.push_back(fetchImage(nginxPort, bytes));
    }
    // Asks nginx to stop, and kills it if it has not stopped within 5 s.
    nginx.terminate();
    if (!nginx.waitForFinished(5000))
        nginx.kill();
    nginx.waitForFinished(1000);
    server->stop();
    server->wait(5000);

    // The check comes after both servers are stopped, so a failed fetch still shuts them down
    // first.
    if (std::count(ours.begin(), ours.end(), -1) + std::count(theirs.begin(), theirs.end(), -1) > 0) {
        std::fprintf(stderr, "a fetch failed or gave wrong bytes\n");
        return 1;
    }
    // Nanoseconds divided by 1e6 gives milliseconds.
    const double ourMs = median(ours) / 1e6;
    const double theirMs = median(theirs) / 1e6;
    std::printf("image %d bytes as %d-byte ranges, %d rounds, median per image:\n", imageSize, rangeSize, rounds);
    // A ratio above 1 means the download server took longer per image than nginx.
    std::printf("  download server  %8.2f ms\n  nginx            %8.2f ms\n  ratio            %8.2f\n",
                ourMs, theirMs, ourMs / theirMs);
    return 0;
}
