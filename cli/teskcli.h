#pragma once

#include <QStringList>

// The whole of tesk-cli: picks the subcommand, checks its command line,
// runs it, and gives the exit status (0 all succeeded, 1 one failed,
// 2 usage error or unknown device). Needs a QCoreApplication.
int runTeskCli(const QStringList &arguments);
