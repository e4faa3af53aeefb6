/*
 * Wraps one tesk-cli subcommand run: the parsed options, line output to standard output, messages
 * to standard error, and a discovery object created only on the first call to devices().
 * selectDevices matches the named devices, or all found ones, against that discovery. sendCommand
 * and flashImage both start with it, then hand the fleet map and the JSON flag to CommandRun or
 * FlashRun. Exit codes come from the Exit enum: usage for unknown IDs, failed when no device is
 * found or a run fails.
 */
#include "clisession.h"

#include "avahiengine.h"
#include "commandrun.h"
#include "flashrun.h"
#include "founddevices.h"
#include "pcaddress.h"

#include <cstdio>

CliSession::CliSession(const QString &name, const QCommandLineParser &parser, const QStringList &leading,
                       const QStringList &ids, int waitMs)
    : name(name), parser(parser), leadingArguments(leading), ids(ids), wait(waitMs)
{
}

// Discovery is left running: the program ends right after the session
// (main), and stopping it in the middle of a fleet's resolves would cost a
// round trip to the daemon for each resolve still open.
CliSession::~CliSession()
{
    // release gives up ownership without deleting the FoundDevices, so discovery keeps running
    // until the process ends.
    static_cast<void>(found.release());
}

void CliSession::print(const QString &line) const
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

namespace {

void toStandardError(const QString &text)
{
    std::fputs(QStringLiteral("tesk-cli: %1\n").arg(text).toLocal8Bit().constData(), stderr);
}

} // namespace

void CliSession::tell(const QString &text) const
{
    toStandardError(text);
}

int CliSession::reportUsageError(const QString &subcommand, const QString &text)
{
    toStandardError(QStringLiteral("%1: %2\nTry 'tesk-cli %1 --help'.").arg(subcommand, text));
    return usage;
}

FoundDevices &CliSession::devices()
{
    if (!found) {
        found = std::make_unique<FoundDevices>(std::make_unique<AvahiEngine>());
        // Status messages from discovery go to standard error; empty text is ignored.
        QObject::connect(found.get(), &FoundDevices::statusChanged, [this](const QString &text) {
            if (!text.isEmpty())
                tell(text);
        });
        found->start();
    }
    return *found;
}

std::optional<QStringList> CliSession::selectDevices(int *exit)
{
    // A wait of 2500 ms reads "within 2.5 s".
    const QString within = QStringLiteral("within %1 s").arg(wait / 1000.0);
    if (ids.isEmpty()) {
        devices().settle(wait);
        // With no IDs given, every device found during the settle period is chosen.
        const QStringList all = found->map().keys();
        if (all.isEmpty()) {
            tell(QStringLiteral("no device found %1").arg(within));
            *exit = failed;
            return std::nullopt;
        }
        return all;
    }
    const QStringList missing = devices().waitFor(ids, wait);
    if (!missing.isEmpty()) {
        // The plural "s" is added only when more than one ID is missing.
        tell(QStringLiteral("unknown device ID%1 (not found %2): %3")
                 .arg(missing.size() > 1 ? "s" : "", within, missing.join(QStringLiteral(", "))));
        *exit = usage;
        return std::nullopt;
    }
    return ids;
}

int CliSession::sendCommand(int command_num, const nlohmann::ordered_json &command_vrg)
{
    int exit = success;
    const std::optional<QStringList> selected = selectDevices(&exit);
    if (!selected)
        return exit;
    CommandRun run(found->map(), json(), [this](const QString &line) { print(line); });
    return run.run(*selected, command_num, command_vrg) ? success : failed;
}

// One LAN is assumed, as the window's fleet flash does: the devices fetch
// from the PC's address towards the first of them.
int CliSession::flashImage(const QString &sha256)
{
    int exit = success;
    const std::optional<QStringList> selected = selectDevices(&exit);
    if (!selected)
        return exit;
    const DeviceStatus *first = found->map().find(selected->first());
    // With no status for the first device an empty IP is passed on, and the message below then
    // names the device's ID in place of its IP.
    const QString pcAddress = PcAddress::forDevice(first ? first->ip : QString());
    if (pcAddress.isEmpty()) {
        tell(QStringLiteral("cannot find this PC's address for the devices to fetch from: no route towards %1, "
                            "and no IPv4 address for the host name")
                 .arg(first ? first->ip : selected->first()));
        return usage;
    }
    FlashRun run(
            found->map(), json(), [this](const QString &line) { print(line); },
            [this](const QString &line) { tell(line); });
    QString why;
    const std::optional<bool> allSucceeded = run.run(*selected, pcAddress, sha256, &why);
    // No value means the download server did not start, with the reason in why; otherwise the
    // value says whether every device succeeded.
    if (!allSucceeded) {
        tell(QStringLiteral("the download server could not be started: %1").arg(why));
        return failed;
    }
    return *allSucceeded ? success : failed;
}
