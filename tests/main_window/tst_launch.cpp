/*
 * Starts the built tool as a child process and checks how it treats its command line.
 * answersAndExits expects version, help or an error text and an end with a given status, with
 * stdout and stderr each matched whole against a pattern. opensTheWindow expects the program to be
 * still running after two seconds, then kills it and requires that it wrote nothing. Every run
 * gets its environment from environment(), with one temporary runtime folder shared by the whole
 * test case.
 */
#include "teskversion.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Upper bound for starting, answering, and being reaped after kill.
constexpr int answerTimeoutMs = 10000;
// Long enough for a refused option to have ended the program.
constexpr int windowSettleMs = 2000;

// The program's environment: a virtual display, or none at all, and the
// runtime folder that a desktop session gives.
QProcessEnvironment environment(bool display, const QTemporaryDir &runtimeDir)
{
    // Display variables inherited from the test's own session are removed. The only display the
    // program can get is the offscreen platform added here or one given by a -platform option.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (display)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Under the leak checker its list of suppressions is not the program's output.
    if (env.contains(QStringLiteral("LSAN_OPTIONS")))
        env.insert(QStringLiteral("LSAN_OPTIONS"),
                   env.value(QStringLiteral("LSAN_OPTIONS")) + QStringLiteral(":print_suppressions=0"));
    return env;
}

} // namespace

// Runs the built program as a user would, in the isolated world so that a
// window it opens reaches only the world's own daemons.
class LaunchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(runtimeDir.isValid()); }
    void answersAndExits_data();
    void answersAndExits();
    void opensTheWindow_data();
    void opensTheWindow();

private:
    QTemporaryDir runtimeDir;
};

void LaunchTest::answersAndExits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");  // a pattern matched against the whole output
    QTest::addColumn<QString>("err");

    // Escaped because the version is matched as a regular expression. The expected output is the
    // version followed by a newline.
    const QString version = QRegularExpression::escape(QStringLiteral(TESK_VERSION "\n"));
    // (.|\n)* spans the lines in between, so the help must begin with the usage line and end with
    // the version option.
    const QString help = QStringLiteral("Usage: \\S*tesk-tool \\[options\\]\n(.|\n)*"
                                        "-h, --help +Show this help and exit\\.\n"
                                        "(.|\n)*-v, --version +Show the version and exit\\.\n");
    const QString tryHelp = QStringLiteral("\nTry 'tesk-tool --help'\\.\n");

    QTest::newRow("version without a display") << QStringList{"--version"} << false << 0 << version << "";
    QTest::newRow("short version") << QStringList{"-v"} << false << 0 << version << "";
    // The Qt option -platform offscreen is accepted and does not stop --version.
    QTest::newRow("version after a Qt option")
        << QStringList{"-platform", "offscreen", "--version"} << false << 0 << version << "";
    QTest::newRow("help without a display") << QStringList{"--help"} << false << 0 << help << "";
    // -h is honoured even after an unknown option.
    QTest::newRow("help wins over an unknown option") << QStringList{"--bogus", "-h"} << false << 0 << help << "";
    // Refused input exits with status 2, writes nothing to stdout and ends stderr with the hint to
    // try --help.
    QTest::newRow("unknown option") << QStringList{"--bogus"} << true << 2 << ""
                                    << "tesk-tool: Unknown option 'bogus'\\." + tryHelp;
    QTest::newRow("unknown single-dash word") << QStringList{"-bogus"} << true << 2 << ""
                                              << "tesk-tool: Unknown option 'bogus'\\." + tryHelp;
    QTest::newRow("unexpected argument") << QStringList{"devices.txt"} << true << 2 << ""
                                         << "tesk-tool: Unexpected argument 'devices.txt'\\." + tryHelp;
}

void LaunchTest::answersAndExits()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcess tool;
    tool.setProcessEnvironment(environment(display, runtimeDir));
    tool.start(QStringLiteral(TESK_TOOL_PATH), arguments);
    QVERIFY(tool.waitForFinished(answerTimeoutMs));
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    const QString stdOut = QString::fromUtf8(tool.readAllStandardOutput());
    const QString stdErr = QString::fromUtf8(tool.readAllStandardError());
    // anchoredPattern makes the pattern match the whole output, so anything extra fails. The
    // output is printed on failure.
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(out)).match(stdOut).hasMatch(), qPrintable(stdOut));
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(err)).match(stdErr).hasMatch(), qPrintable(stdErr));
    QCOMPARE(tool.exitCode(), status);
}

void LaunchTest::opensTheWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("display");

    QTest::newRow("no arguments") << QStringList{} << true;
    // Qt's own options need no display from the environment, since -platform offscreen supplies
    // one.
    QTest::newRow("Qt's own options") << QStringList{"-platform", "offscreen", "-style", "fusion"} << false;
}

void LaunchTest::opensTheWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);

    QProcess tool;
    tool.setProcessEnvironment(environment(display, runtimeDir));
    tool.start(QStringLiteral(TESK_TOOL_PATH), arguments);
    QVERIFY(tool.waitForStarted(answerTimeoutMs));
    // Still running after windowSettleMs counts as the window having opened. If the program ended,
    // its stderr is shown.
    QVERIFY2(!tool.waitForFinished(windowSettleMs), tool.readAllStandardError().constData());
    // The program is killed rather than asked to quit, so its exit status is not checked, only
    // that it stayed silent.
    tool.kill();
    QVERIFY(tool.waitForFinished(answerTimeoutMs));
    QCOMPARE(tool.readAllStandardOutput(), QByteArray());
    QCOMPARE(tool.readAllStandardError(), QByteArray());
}

// The test itself needs no GUI, since the window lives in the child process.
QTEST_GUILESS_MAIN(LaunchTest)
#include "tst_launch.moc"
