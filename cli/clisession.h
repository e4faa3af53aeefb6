#pragma once

#include <QCommandLineParser>
#include <QStringList>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

class FoundDevices;

// What a subcommand works with once its command line has been checked:
// its arguments, the two output streams, and discovery once it asks for
// devices (never before, so that a usage error costs no discovery).
class CliSession
{
public:
    enum Exit { success = 0, failed = 1, usage = 2 };

    CliSession(const QString &name, const QCommandLineParser &parser, const QStringList &leading,
               const QStringList &ids, int waitMs);
    ~CliSession();

    bool isSet(const QString &option) const { return parser.isSet(option); }
    QString value(const QString &option) const { return parser.value(option); }
    bool json() const { return isSet(QStringLiteral("json")); }
    // The arguments before the device IDs ("on" of "startup on ID").
    QString leading(int index) const { return leadingArguments.value(index); }
    int waitMs() const { return wait; }

    // One line on standard output, at once, so that a pipe sees it now.
    void print(const QString &line) const;
    // One message on standard error, after the program's name.
    void tell(const QString &text) const;
    // Tells a usage error of this subcommand; gives the exit status.
    int usageError(const QString &text) const { return reportUsageError(name, text); }
    static int reportUsageError(const QString &subcommand, const QString &text);

    // Discovery, started on first use.
    FoundDevices &devices();
    // The devices named, once all are found within the wait, or with
    // --all every device found within it. Nothing, after telling why,
    // when one is missing or none is found; `exit` then holds the status.
    std::optional<QStringList> selectDevices(int *exit);
    // Sends one command to the selected devices and prints their results.
    int sendCommand(int command_num, const nlohmann::ordered_json &command_vrg);
    // Flashes the working copy `morva.bin`, whose digest is `sha256`, into
    // the selected devices and prints their results.
    int flashImage(const QString &sha256);

private:
    const QString name;
    const QCommandLineParser &parser;
    const QStringList leadingArguments;
    const QStringList ids;
    const int wait;
    std::unique_ptr<FoundDevices> found;
};
