/*
 * Wraps QMessageBox so every box of the program is built by one helper, and the three public calls
 * differ only in icon, buttons and default button.
 */
#include "messagebox.h"

#include <QMessageBox>

namespace {

QMessageBox::StandardButton show(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton byDefault)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setObjectName(MessageBox::objectName);
    // A text may carry a device's ID; it is shown as written.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(byDefault);
    // exec blocks until the box closes and returns the button pressed, read back as a standard
    // button.
    return QMessageBox::StandardButton(box.exec());
}

} // namespace

void MessageBox::information(QWidget *parent, const QString &title, const QString &text)
{
    show(parent, QMessageBox::Information, title, text, QMessageBox::Yes, QMessageBox::Yes);
}

void MessageBox::critical(QWidget *parent, const QString &title, const QString &text)
{
    show(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool MessageBox::question(QWidget *parent, const QString &title, const QString &text)
{
    // Any answer other than Yes, including the default No, gives false.
    return show(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}
