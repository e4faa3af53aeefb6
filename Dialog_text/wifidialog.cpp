/*
 * Builds the Wi-Fi dialog on the shared frame, with a name field and a masked password field that
 * name and password read back.
 */
#include "wifidialog.h"

#include "dialogframe.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

WIFIDialog::WIFIDialog(QWidget *parent) : QDialog(parent)
{
    QGridLayout *grid = buildDialogFrame(this, dialogText("Connect to a new WIFI"), 200, 100);

    // The name field starts out holding the translated word SSID, the same text as its label, not
    // empty.
    SSIDName = new QLineEdit(dialogText("SSID"), this);
    SSIDName->setObjectName("SSIDName");
    WIFIpassword = new QLineEdit(this);
    WIFIpassword->setObjectName("WIFIpassword");
    // Typed characters are masked on screen; password still returns the text as typed.
    WIFIpassword->setEchoMode(QLineEdit::Password);

    grid->addWidget(new QLabel(dialogText("SSID"), this), 0, 0);
    grid->addWidget(SSIDName, 0, 1);
    grid->addWidget(new QLabel(dialogText("password"), this), 1, 0);
    grid->addWidget(WIFIpassword, 1, 1);
    grid->addWidget(new QLabel(dialogText("Please enter the SSID and password of the new wifi your device will "
                                          "connect.After connected,\n the device will no longer be on this LAN "
                                          "and info in the list will be refreshed in 5 mins."),
                               this),
                    2, 0, 2, 2);
}

QString WIFIDialog::name() const
{
    return SSIDName->text();
}

QString WIFIDialog::password() const
{
    return WIFIpassword->text();
}
