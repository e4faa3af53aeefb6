#pragma once

#include <QString>

class QWidget;

// Every message box of the program is shown here, so that they all look and
// behave alike and a test can find them by one object name.
class MessageBox
{
public:
    static constexpr const char *objectName = "messageBox";

    // A modal information box with a single Yes button, which is the default.
    static void information(QWidget *parent, const QString &title, const QString &text);
    // A modal critical box with a single OK button.
    static void critical(QWidget *parent, const QString &title, const QString &text);
    // A modal question with Yes and No, No the default; true for Yes.
    static bool question(QWidget *parent, const QString &title, const QString &text);
};
