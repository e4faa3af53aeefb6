#include "fleet.h"
#include "signalwatcher.h"
#include "simoptions.h"

#include <QCoreApplication>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Every device holds a listening socket besides its connections.
void raiseFileLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    SimOptions options;
    switch (options.parse(app.arguments())) {
    case SimOptions::Parse::Help:
        std::fputs(qPrintable(options.helpText), stdout);
        return 0;
    case SimOptions::Parse::Error:
        std::fprintf(stderr, "tesk-sim: %s\n", qPrintable(options.error));
        return 2;
    case SimOptions::Parse::Run:
        break;
    }
    raiseFileLimit();

    SignalWatcher signalWatcher;
    if (!signalWatcher.install()) {
        std::fprintf(stderr, "tesk-sim: cannot watch for signals\n");
        return 1;
    }
    Fleet fleet(options);
    // The first signal withdraws the fleet in an orderly way; a second one
    // does not wait for that.
    int signalsSeen = 0;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, [&fleet, &signalsSeen] {
        if (++signalsSeen == 1)
            fleet.stop();
        else
            QCoreApplication::exit(0);
    });
    QObject::connect(&fleet, &Fleet::stopped, [] { QCoreApplication::exit(0); });
    QObject::connect(&fleet, &Fleet::ready, [](int count) {
        std::printf("tesk-sim: %d devices ready\n", count);
        std::fflush(stdout);
    });
    QObject::connect(&fleet, &Fleet::fatal, [](const QString &reason) {
        std::fprintf(stderr, "tesk-sim: %s\n", qPrintable(reason));
        QCoreApplication::exit(1);
    });
    QString error;
    if (!fleet.start(&error)) {
        std::fprintf(stderr, "tesk-sim: %s\n", qPrintable(error));
        return 1;
    }
    return app.exec();
}
