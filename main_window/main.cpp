#include "avahiengine.h"
#include "launchoptions.h"
#include "mainwindow.h"

#include <QApplication>

#include <cstdio>
#include <optional>

namespace {

QStringList argumentList(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// Prints what the options asked for and gives the exit status; nothing
// when the window is to run.
std::optional<int> answer(LaunchOptions &options, const QStringList &arguments)
{
    switch (options.parse(arguments)) {
    case LaunchOptions::Outcome::Help:
    case LaunchOptions::Outcome::Version:
        std::fputs(qPrintable(options.text), stdout);
        return 0;
    case LaunchOptions::Outcome::Error:
        std::fprintf(stderr, "tesk-tool: %s\nTry 'tesk-tool --help'.\n", qPrintable(options.text));
        return 2;
    case LaunchOptions::Outcome::Run:
        break;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    LaunchOptions options;
    // Help and the version must work without a display, which the
    // window's application object needs.
    if (options.asksForText(argumentList(argc, argv))) {
        QCoreApplication app(argc, argv);
        return answer(options, app.arguments()).value_or(0);
    }
    QApplication app(argc, argv);
    if (const std::optional<int> status = answer(options, app.arguments()))
        return *status;
    MainWindow window(std::make_unique<AvahiEngine>());
    window.show();
    return app.exec();
}
