/*
 * Dispatches tesk-cli. The first argument names the subcommand, a QCommandLineParser built from
 * its table entry parses the rest, and the positional arguments and --wait are checked. A
 * CliSession is then handed to the subcommand's run function. Help goes to standard output with
 * success, while unknown commands and bad arguments go to standard error with the usage status.
 */
#include "teskcli.h"

#include "clisession.h"
#include "subcommand.h"

#include <cmath>
#include <cstdio>

namespace {

// Used when --wait is not given, or when the subcommand does not take it.
constexpr int defaultWaitMs = 2000;
// An hour: longer waits are surely a typing error.
constexpr double maxWaitSeconds = 3600;

void put(FILE *stream, const QString &text)
{
    // Converted to the local 8-bit encoding before writing.
    std::fputs(text.toLocal8Bit().constData(), stream);
}

QString overview()
{
    QString text = QStringLiteral(
        "Usage: tesk-cli COMMAND [OPTIONS] [ARGUMENTS]\n\n"
        "Finds the TESK devices on the LAN and commands them, as the tesk-tool window does.\n\nCommands:\n");
    // One line per table entry, so a new subcommand shows up here with no further change.
    for (const Subcommand &subcommand : Subcommand::all())
        text += QStringLiteral("  %1 %2\n").arg(subcommand.name, subcommand.synopsis);
    text += QStringLiteral("\n'tesk-cli COMMAND --help' describes one. Exit status: 0 when every device "
                           "succeeded, 1 when one failed, 2 for a usage error or a device not found.\n");
    return text;
}

void addArguments(QCommandLineParser &parser, const Subcommand &subcommand)
{
    parser.setApplicationDescription(subcommand.summary);
    parser.addHelpOption();
    // Only the options the subcommand lists are known to the parser, so any other option is a
    // parse error.
    for (const QString &name : subcommand.options)
        parser.addOption(Subcommand::option(name));
    for (const QString &leading : subcommand.leading)
        parser.addPositionalArgument(leading, QStringLiteral("One of %1.").arg(leading));
    if (subcommand.takesDevices)
        parser.addPositionalArgument(QStringLiteral("ID"), QStringLiteral("Device IDs; or --all."),
                                     QStringLiteral("ID..."));
}

QString helpOf(const QCommandLineParser &parser, const Subcommand &subcommand)
{
    // Qt's usage line names the binary and lists arguments its own way.
    QString help = parser.helpText();
    // Replaces everything before the first line feed, which is Qt's usage line, and keeps the
    // option list below it.
    help.replace(0, help.indexOf(QLatin1Char('\n')),
                 QStringLiteral("Usage: tesk-cli %1 %2").arg(subcommand.name, subcommand.synopsis));
    return help;
}

std::optional<int> waitOf(const QCommandLineParser &parser, const Subcommand &subcommand, QString *error)
{
    if (!subcommand.options.contains(QStringLiteral("wait")) || !parser.isSet(QStringLiteral("wait")))
        return defaultWaitMs;
    bool ok = false;
    const double seconds = parser.value(QStringLiteral("wait")).toDouble(&ok);
    // "1.5" gives lround(1500), which is 1500 ms; "abc", "inf", "-1" and "4000" are all errors.
    if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > maxWaitSeconds) {
        *error = QStringLiteral("--wait takes seconds from 0 to %1, not '%2'")
                     .arg(maxWaitSeconds)
                     .arg(parser.value(QStringLiteral("wait")));
        return std::nullopt;
    }
    return int(std::lround(seconds * 1000));
}

// The positional arguments as the subcommand wants them; an empty text
// when they fit, else what is wrong.
QString checkPositional(const QCommandLineParser &parser, const Subcommand &subcommand, QStringList *leading,
                        QStringList *ids)
{
    QStringList given = parser.positionalArguments();
    // With the leading text "on|off|stay" and no arguments, the message is "missing on|off|stay".
    if (given.size() < subcommand.leading.size())
        return QStringLiteral("missing %1").arg(subcommand.leading.value(given.size()));
    *leading = given.mid(0, subcommand.leading.size());
    *ids = given.mid(subcommand.leading.size());
    // A subcommand without devices takes no further arguments, and the first extra one is named.
    if (!subcommand.takesDevices)
        return ids->isEmpty() ? QString() : QStringLiteral("unexpected argument '%1'").arg(ids->first());
    const bool all = parser.isSet(QStringLiteral("all"));
    if (all && !ids->isEmpty())
        return QStringLiteral("give device IDs or --all, not both");
    if (!all && ids->isEmpty())
        return QStringLiteral("give device IDs or --all");
    // An argument such as '' would give an empty ID.
    if (ids->contains(QString()))
        return QStringLiteral("a device ID cannot be empty");
    return {};
}

} // namespace

int runTeskCli(const QStringList &arguments)
{
    // value(1) is empty when no command is given, which is then reported as "no command given".
    const QString name = arguments.value(1);
    if (name == QLatin1String("--help") || name == QLatin1String("-h") || name == QLatin1String("help")) {
        put(stdout, overview());
        return CliSession::success;
    }
    const Subcommand *subcommand = Subcommand::find(name);
    if (!subcommand) {
        put(stderr, (name.isEmpty() ? QStringLiteral("tesk-cli: no command given\n")
                                    : QStringLiteral("tesk-cli: unknown command '%1'\n").arg(name))
                        + overview());
        return CliSession::usage;
    }

    QCommandLineParser parser;
    addArguments(parser, *subcommand);
    // Qt takes the first entry as the program name, so one is put before the arguments that follow
    // the subcommand name.
    if (!parser.parse(QStringList{QStringLiteral("tesk-cli")} + arguments.mid(2)))
        return CliSession::reportUsageError(name, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        put(stdout, helpOf(parser, *subcommand));
        return CliSession::success;
    }
    QStringList leading, ids;
    QString error = checkPositional(parser, *subcommand, &leading, &ids);
    // --wait is only checked when the positional arguments fit, so the first error found is the
    // one reported.
    const std::optional<int> waitMs = error.isEmpty() ? waitOf(parser, *subcommand, &error) : std::nullopt;
    if (!waitMs)
        return CliSession::reportUsageError(name, error);
    CliSession session(name, parser, leading, ids, *waitMs);
    return subcommand->run(session);
}
