#pragma once

#include <QCommandLineOption>
#include <QString>
#include <QStringList>
#include <QVector>

class CliSession;

// One subcommand of tesk-cli: how it is called and what runs it. A new
// subcommand is one more entry in the table.
struct Subcommand
{
    QString name;
    QString synopsis;      // what follows the name in its usage line
    QString summary;
    QStringList options;   // names of the shared options it takes
    QStringList leading;   // arguments before the device IDs, each a usage text ("on|off")
    bool takesDevices;     // ends with "ID... | --all"
    int (*run)(CliSession &session);

    static const QVector<Subcommand> &all();
    static const Subcommand *find(const QString &name);
    // The shared option of that name.
    static QCommandLineOption option(const QString &name);
};
