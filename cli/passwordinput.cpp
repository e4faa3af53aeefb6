/*
 * Reads one line from a named file or from standard input, keeping only the text before the first
 * line feed and dropping a trailing carriage return. On a terminal, the prompt goes to standard
 * error and echo is off for the read, then restored.
 */
#include "passwordinput.h"

#include <QFile>

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace PasswordInput {

namespace {

// A password never holds a line break: the window's field takes one line.
QString firstLine(QByteArray bytes)
{
    // For "secret\r\nmore", truncating at the line feed leaves "secret\r" and the chop leaves
    // "secret"; without a line feed the whole text is kept.
    const int end = bytes.indexOf('\n');
    if (end >= 0)
        bytes.truncate(end);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    return QString::fromLocal8Bit(bytes);
}

std::optional<QString> readLine(QFile &file, QString *error)
{
    QByteArray line = file.readLine();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return std::nullopt;
    }
    return firstLine(line);
}

} // namespace

std::optional<QString> fromFile(const QString &fileName, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    return readLine(file, error);
}

std::optional<QString> fromStandardInput(QString *error)
{
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) {
        *error = input.errorString();
        return std::nullopt;
    }
    termios saved = {};
    // Echo is only changed when the old settings could be read, so that they can be put back
    // afterwards.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::fputs("Wi-Fi password: ", stderr);
        std::fflush(stderr);
        termios quiet = saved;
        quiet.c_lflag &= tcflag_t(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const std::optional<QString> password = readLine(input, error);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    return password;
}

} // namespace PasswordInput
