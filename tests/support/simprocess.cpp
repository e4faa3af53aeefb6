/*
 * Runs the simulator as a child with a device count and drift 0, passing its stderr through to the
 * test's own. The first line on its stdout must be the ready message. stop ends it with SIGTERM
 * and kills it if it does not exit in time.
 */
#include "simprocess.h"

#include <QElapsedTimer>

namespace {

constexpr int readyLimitMs = 30000;

} // namespace

SimProcess::~SimProcess()
{
    stop();
}

bool SimProcess::start(const QString &program, int count, const QStringList &extra)
{
    process.setProgram(program);
    process.setArguments(QStringList{QStringLiteral("--count"), QString::number(count), QStringLiteral("--drift"),
                                     QStringLiteral("0")} + extra);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForStarted(5000))
        return false;
    QElapsedTimer clock;
    clock.start();
    // Waits in one-second slices until a whole line has arrived or the 30 s limit runs out.
    while (!process.canReadLine() && clock.elapsed() < readyLimitMs)
        process.waitForReadyRead(1000);
    // Only that exact first line counts as ready, e.g. "tesk-sim: 3 devices ready" for count 3.
    return process.readLine().trimmed() == QStringLiteral("tesk-sim: %1 devices ready").arg(count).toUtf8();
}

void SimProcess::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    // SIGTERM with 10 s to exit, then SIGKILL.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
    }
}
