// tesk-cli's command line: what it refuses (exit status 2, before any
// discovery or request) and what each subcommand's help offers.
#include "clirunner.h"

#include <QDir>
#include <QtTest>


class CliUsageTest : public QObject
{
    Q_OBJECT

private slots:
    void refused_data();
    void refused();
    void helpOfEachSubcommand_data();
    void helpOfEachSubcommand();
};

// Each row pairs an argument list with a fragment that standard error must contain. The image and
// password paths lie under /nonexistent, so those rows are refused whatever directory the run
// starts in.
void CliUsageTest::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message"); // what standard error must name

    // This ID is given wherever a row needs a valid device ID, so each row fails on the rule it
    // names rather than on a missing ID.
    const QString id = "0123456789";
    QTest::newRow("no command") << QStringList{} << "no command given";
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << "unknown command 'frobnicate'";
    QTest::newRow("no device") << QStringList{"on"} << "give device IDs or --all";
    QTest::newRow("IDs and --all") << QStringList{"off", "--all", id} << "not both";
    QTest::newRow("empty ID") << QStringList{"info", ""} << "cannot be empty";
    QTest::newRow("list takes no ID") << QStringList{"list", id} << "unexpected argument '0123456789'";
    // watch accepts only --json, as its help row shows, so --all is refused by the option parser,
    // whose message names the option without its dashes.
    QTest::newRow("watch takes no --all") << QStringList{"watch", "--all"} << "Unknown option 'all'";
    QTest::newRow("negative wait") << QStringList{"list", "--wait", "-1"} << "--wait takes seconds";
    QTest::newRow("wait in words") << QStringList{"signal", "--wait", "soon", id} << "not 'soon'";
    QTest::newRow("no power-on state") << QStringList{"startup"} << "missing on|off|stay";
    QTest::newRow("bad power-on state") << QStringList{"startup", "ON", id} << "on, off or stay, not 'ON'";
    QTest::newRow("bad inching mode") << QStringList{"pulse", "maybe", id} << "on or off, not 'maybe'";
    QTest::newRow("inching on, no width") << QStringList{"pulse", "on", id} << "needs --width";
    // 1234 is refused for not being a multiple of 500 ms, and 3600000 for lying past the largest
    // accepted width of 3599500. These match the bounds in the inching-duration rows.
    QTest::newRow("width off the step") << QStringList{"pulse", "on", "--width", "1234", id} << "not '1234'";
    QTest::newRow("width of an hour") << QStringList{"pulse", "off", "--width", "3600000", id} << "not '3600000'";
    QTest::newRow("wifi without SSID") << QStringList{"wifi", id} << "needs --ssid";
    // The password is never taken from the command line.
    QTest::newRow("password as an option") << QStringList{"wifi", "--ssid", "Lab", "--password", "x", id}
                                           << "Unknown option 'password'";
    QTest::newRow("unreadable password file")
        << QStringList{"wifi", "--ssid", "Lab", "--password-file", "/nonexistent/pw", id}
        << "cannot read the password";
    QTest::newRow("flash without image") << QStringList{"flash", id} << "needs --image";
    // A path not named .bin and a .bin path that cannot be read give different messages, and each
    // names the path it was given.
    QTest::newRow("image not named .bin") << QStringList{"flash", "--image", "/nonexistent/fw.img", id}
                                          << "'/nonexistent/fw.img' is not a .bin file";
    QTest::newRow("unreadable image") << QStringList{"flash", "--image", "/nonexistent/fw.bin", id}
                                      << "'/nonexistent/fw.bin' is refused";
}

void CliUsageTest::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    const CliRun run = CliRun::run(arguments, QDir::currentPath());
    // Exit status 2 with no lines on standard output shows the refusal printed nothing there.
    // Standard error is attached to the check, so a wrong message shows up in the failure.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(run.lines.isEmpty());
}

void CliUsageTest::helpOfEachSubcommand_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("options");

    // These options are shared by every subcommand that addresses devices. pulse, wifi and flash
    // each add their own options to them.
    const QStringList deviceOptions{"--json", "--wait", "--all"};
    QTest::newRow("list") << "list" << QStringList{"--json", "--wait"};
    QTest::newRow("watch") << "watch" << QStringList{"--json"};
    for (const char *name : {"on", "off", "startup", "info", "signal"})
        QTest::newRow(name) << name << deviceOptions;
    QTest::newRow("pulse") << "pulse" << deviceOptions + QStringList{"--width"};
    QTest::newRow("wifi") << "wifi" << deviceOptions + QStringList{"--ssid", "--password-file"};
    QTest::newRow("flash") << "flash" << deviceOptions + QStringList{"--image"};
}

void CliUsageTest::helpOfEachSubcommand()
{
    QFETCH(QString, name);
    QFETCH(QStringList, options);

    // The usage line must start with the subcommand's name followed by a space, so the name has to
    // stand as a whole word.
    const CliRun help = CliRun::run({name, "--help"}, QDir::currentPath());
    const QString text = help.lines.join('\n');
    QCOMPARE(help.exitCode, 0);
    QVERIFY2(text.startsWith("Usage: tesk-cli " + name + ' '), qPrintable(text));
    for (const QString &option : options)
        QVERIFY2(text.contains(option), qPrintable(option));
    // No option of another subcommand slips in.
    for (const QString &other : QStringList{"--width", "--ssid", "--all"}) {
        if (!options.contains(other))
            QVERIFY2(!text.contains(other), qPrintable(other));
    }

    const CliRun overview = CliRun::run({"--help"}, QDir::currentPath());
    QCOMPARE(overview.exitCode, 0);
    // The general help must list each subcommand on a line indented by two spaces and followed by
    // a space, for example "  pulse " and then its description.
    QVERIFY(overview.lines.indexOf(QRegularExpression("^  " + name + " .*")) >= 0);
}

QTEST_GUILESS_MAIN(CliUsageTest)
#include "tst_cli_usage.moc"
