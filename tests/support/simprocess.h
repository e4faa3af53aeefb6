#pragma once

#include <QProcess>
#include <QStringList>

// tesk-sim as a child process, for tests and benches that run in the
// isolated world. It is stopped (SIGTERM, then waited for) at the latest
// when this object goes.
class SimProcess
{
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Starts `program` with `--count count --drift 0` and `extra`, and waits
    // (at most 30 s) until it says that all devices are ready.
    bool start(const QString &program, int count, const QStringList &extra = {});
    void stop();

private:
    QProcess process;
};
