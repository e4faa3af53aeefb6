#include "avahiengine.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MainWindow window(std::make_unique<AvahiEngine>());
    window.show();
    return app.exec();
}
