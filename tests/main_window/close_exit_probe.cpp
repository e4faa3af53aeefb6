// Closing the window must end the process at once with status 0: without
// waiting for running threads and without running any destructor, since a
// destructor of a running thread would block or abort.
#include "fakeengine.h"
#include "mainwindow.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <cstdlib>

namespace {

// Reached only if the process ends by a normal exit.
struct FailsOnNormalExit
{
    ~FailsOnNormalExit() { std::_Exit(3); }
} failsOnNormalExit;

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MainWindow window(std::make_unique<FakeEngine>());

    // Stands for a command in flight that never ends.
    QThread *busy = QThread::create([] {
        for (;;)
            QThread::sleep(1);
    });
    busy->start();

    QTimer::singleShot(100, &window, &QWidget::close);
    app.exec();
    return 4; // the close did not end the process
}
