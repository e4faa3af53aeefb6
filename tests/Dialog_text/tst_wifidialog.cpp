/*
 * Checks the new-Wi-Fi dialog: its title, size, modality and grid, that the SSID field starts with
 * "SSID" and shows its text while the password field starts empty and is masked, and that name()
 * and password() return exactly what was typed, blanks, quotes and backslashes included.
 */
#include "gridcells.h"
#include "wifidialog.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QtTest>

class WIFIDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void layout();
    void fieldsGiveWhatWasTyped();
};

void WIFIDialogTest::layout()
{
    WIFIDialog dialog;
    QCOMPARE(dialog.windowTitle(), QString("Connect to a new WIFI"));
    QCOMPARE(dialog.size(), QSize(200, 100));
    QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);

    auto *grid = dialog.findChild<QGridLayout *>();
    QVERIFY(grid);
    QCOMPARE(gridCells(grid),
             QStringList({
                 "0,0 1x1 QLabel  SSID",
                 "0,1 1x1 QLineEdit SSIDName SSID",
                 "1,0 1x1 QLabel  password",
                 "1,1 1x1 QLineEdit WIFIpassword ",
                 "2,0 2x2 QLabel  Please enter the SSID and password of the new wifi your device will "
                 "connect.After connected,\n the device will no longer be on this LAN and info in the list "
                 "will be refreshed in 5 mins.",
             }));
    // The SSID is shown as typed; the password field echoes in Password mode so it is masked on
    // screen.
    QCOMPARE(dialog.findChild<QLineEdit *>("SSIDName")->echoMode(), QLineEdit::Normal);
    QCOMPARE(dialog.findChild<QLineEdit *>("WIFIpassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.name(), QString("SSID"));
    QCOMPARE(dialog.password(), QString());
}

void WIFIDialogTest::fieldsGiveWhatWasTyped()
{
    WIFIDialog dialog;
    auto *ssid = dialog.findChild<QLineEdit *>("SSIDName");
    auto *password = dialog.findChild<QLineEdit *>("WIFIpassword");
    // The SSID field starts with "SSID", and keyClicks would append to it, so it is emptied first.
    ssid->clear();
    QTest::keyClicks(ssid, " my net ");
    QTest::keyClicks(password, " p\"w\\d/ ");
    // Leading and trailing blanks survive, so the dialog neither trims nor escapes what it hands
    // back.
    QCOMPARE(dialog.name(), QString(" my net "));
    QCOMPARE(dialog.password(), QString(" p\"w\\d/ "));
}

QTEST_MAIN(WIFIDialogTest)
#include "tst_wifidialog.moc"
