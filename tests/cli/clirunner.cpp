/*
 * Runs the built tesk-cli once with arguments, a working folder and standard input, and collects
 * its exit code, output lines and error text, giving up after a time limit.
 */
#include "clirunner.h"

#include <QProcess>

QString CliRun::program()
{
    // The binary is found under the folder named by TESK_BUILD_DIR.
    return qEnvironmentVariable("TESK_BUILD_DIR") + QStringLiteral("/cli/tesk-cli");
}

CliRun CliRun::run(const QStringList &arguments, const QString &folder, const QByteArray &input, int limitMs)
{
    QProcess cli;
    cli.setWorkingDirectory(folder);
    cli.start(program(), arguments);
    cli.write(input);
    // Closing the write channel lets the tool see the end of its input after the given bytes.
    cli.closeWriteChannel();
    CliRun result;
    // On timeout, or if it never started, the process is killed and the result keeps exitCode -1
    // and no lines.
    if (!cli.waitForFinished(limitMs)) {
        cli.kill();
        cli.waitForFinished(1000);
        return result;
    }
    // A crash leaves exitCode at -1; only a normal exit records the real code.
    if (cli.exitStatus() == QProcess::NormalExit)
        result.exitCode = cli.exitCode();
    result.lines = QString::fromUtf8(cli.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    result.err = QString::fromUtf8(cli.readAllStandardError());
    return result;
}
