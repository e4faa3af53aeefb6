#include "teskcli.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int status = runTeskCli(QCoreApplication::arguments());
    // Ends at once, as the window does: discovery may still be waiting on
    // the daemon, and all that is due has been printed.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
