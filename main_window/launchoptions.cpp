/*
 * Wraps a QCommandLineParser that knows only --help and --version. asksForText is a first pass
 * that runs before any application object exists, and parse later gives the outcome and fills
 * text. Help and the version take precedence over parse errors.
 */
#include "launchoptions.h"

#include "teskversion.h"

namespace {

const char description[] =
    "Finds the Wi-Fi relay switches in TESK mode on the LAN by mDNS, lists them live\n"
    "and commands them. Started without options, it opens its window.";

} // namespace

LaunchOptions::LaunchOptions()
    : helpOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")),
      versionOption({QStringLiteral("v"), QStringLiteral("version")},
                    QStringLiteral("Show the version and exit."))
{
    parser.setApplicationDescription(QString::fromLatin1(description));
    // Qt's own options are single-dash words such as -platform.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(helpOption);
    parser.addOption(versionOption);
}

bool LaunchOptions::asksForText(const QStringList &arguments)
{
    // Unknown options may still be Qt's, so they do not count here.
    parser.parse(arguments);
    // Help or the version counts even when the parse failed on some other argument.
    return parser.isSet(helpOption) || parser.isSet(versionOption);
}

LaunchOptions::Outcome LaunchOptions::parse(const QStringList &arguments)
{
    // Kept rather than acted on at once, so -h or --version next to an unknown option still prints
    // the help or the version.
    const bool understood = parser.parse(arguments);
    if (parser.isSet(helpOption)) {
        text = parser.helpText();
        return Outcome::Help;
    }
    if (parser.isSet(versionOption)) {
        text = QStringLiteral(TESK_VERSION "\n");
        return Outcome::Version;
    }
    if (!understood) {
        text = parser.errorText();
        return Outcome::Error;
    }
    // For example, "tesk-tool foo" gives "Unexpected argument 'foo'."; when there are several
    // positional arguments, only the first is named.
    if (!parser.positionalArguments().isEmpty()) {
        text = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst());
        return Outcome::Error;
    }
    return Outcome::Run;
}
