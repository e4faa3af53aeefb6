#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs tesk-cli to its end, as a script would, in a given folder.
struct CliRun
{
    int exitCode = -1; // -1: it crashed or did not end in time
    QStringList lines; // standard output, one entry per line
    QString err;

    static QString program();
    static CliRun run(const QStringList &arguments, const QString &folder, const QByteArray &input = {},
                      int limitMs = 30000);
};
