#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

// The tool's command line: --help and --version, otherwise nothing but the
// options that Qt itself takes.
class LaunchOptions
{
public:
    enum class Outcome { Run, Help, Version, Error };

    LaunchOptions();

    // Whether the arguments ask for help or the version, which are answered
    // without a display. Needs no application object.
    bool asksForText(const QStringList &arguments);

    // Reads the arguments left after the application took its own. Help
    // needs an application object for the program's name. Fills `text`.
    Outcome parse(const QStringList &arguments);

    // The help text, the version line or the error.
    QString text;

private:
    QCommandLineParser parser;
    QCommandLineOption helpOption;
    QCommandLineOption versionOption;
};
