#include "messagebox.h"

#include <QMessageBox>

namespace {

void show(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
          QMessageBox::StandardButton button)
{
    QMessageBox box(icon, title, text, button, parent);
    box.setObjectName(MessageBox::objectName);
    // A text may carry a device's ID; it is shown as written.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(button);
    box.exec();
}

} // namespace

void MessageBox::information(QWidget *parent, const QString &title, const QString &text)
{
    show(parent, QMessageBox::Information, title, text, QMessageBox::Yes);
}

void MessageBox::critical(QWidget *parent, const QString &title, const QString &text)
{
    show(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}
