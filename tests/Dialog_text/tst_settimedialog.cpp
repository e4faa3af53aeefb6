/*
 * Checks the inching settings dialog through its widgets: the grid it lays out, its two exclusive
 * radio-button pairs and their group ids, how constructor values appear in the fields and radios,
 * how clicks keep set_sta and second_point in step with the radios, and what all_time() makes of
 * the minute and second text. Widgets are found by object name, so renaming one in the dialog
 * breaks these tests. all_time() totals are in milliseconds, with 0 both for 0:0 without the half
 * second and for every rejected input.
 */
#include "gridcells.h"
#include "settimedialog.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QtTest>

class SetTimeDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void layout();
    void opensWithItsValues_data();
    void opensWithItsValues();
    void clicksSetTheState();
    void all_time_data();
    void all_time();

private:
    static void click(SetTimeDialog &dialog, const char *button);
};

// Finds a radio button by object name and clicks it as a user would, so the dialog's own click
// handling sets its state; a missing button fails the test before the click.
void SetTimeDialogTest::click(SetTimeDialog &dialog, const char *button)
{
    auto *radio = dialog.findChild<QRadioButton *>(button);
    QVERIFY(radio);
    radio->click();
}

void SetTimeDialogTest::layout()
{
    // Built with no arguments, so the minute and second fields show their defaults of 59 and 59,
    // as the expected cells below require.
    SetTimeDialog dialog;
    QCOMPARE(dialog.windowTitle(), QString("Inching Settings"));
    QCOMPARE(dialog.size(), QSize(200, 200));
    QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);

    auto *grid = dialog.findChild<QGridLayout *>();
    QVERIFY(grid);
    QCOMPARE(gridCells(grid),
             QStringList({
                 "0,0 1x1 QRadioButton rb01 Inching ON",
                 "0,1 1x1 QRadioButton rb02 Inching OFF",
                 "1,0 1x1 QLabel  mins(number)",
                 "1,1 1x1 QLineEdit minute 59",
                 "2,0 1x1 QLabel  sces(number)",
                 "2,1 1x1 QLineEdit second 59",
                 "3,0 1x1 QRadioButton rb11 +0.5s",
                 "3,1 1x1 QRadioButton rb12 +0s",
                 "4,0 2x2 QLabel  Inching duration range is 0:0.5 ~ 59:59.5\n with the interval of 0.5 sec.",
             }));

    // bg0 holds the inching on/off pair and bg1 the half-second pair; being exclusive, checking
    // one button unchecks its partner, and the ids 11, 12, 21 and 22 are pinned here.
    auto *bg0 = dialog.findChild<QButtonGroup *>("bg0");
    auto *bg1 = dialog.findChild<QButtonGroup *>("bg1");
    QVERIFY(bg0 && bg1);
    QVERIFY(bg0->exclusive() && bg1->exclusive());
    QCOMPARE(bg0->id(dialog.findChild<QRadioButton *>("rb01")), 11);
    QCOMPARE(bg0->id(dialog.findChild<QRadioButton *>("rb02")), 12);
    QCOMPARE(bg1->id(dialog.findChild<QRadioButton *>("rb11")), 21);
    QCOMPARE(bg1->id(dialog.findChild<QRadioButton *>("rb12")), 22);
}

void SetTimeDialogTest::opensWithItsValues_data()
{
    QTest::addColumn<bool>("pulse");
    QTest::addColumn<bool>("sec_sta");
    // Three of the on/off and half-second combinations, each checked against both the fields and
    // which radio of each pair is checked.
    QTest::newRow("on, half second") << true << true;
    QTest::newRow("off, no half second") << false << false;
    QTest::newRow("on, no half second") << true << false;
}

void SetTimeDialogTest::opensWithItsValues()
{
    QFETCH(bool, pulse);
    QFETCH(bool, sec_sta);

    // Arguments are parent, minutes, seconds, inching on and half second; the numbers come back as
    // plain text in the two fields.
    SetTimeDialog dialog(nullptr, 1, 2, pulse, sec_sta);
    QCOMPARE(dialog.minute->text(), QString("1"));
    QCOMPARE(dialog.second->text(), QString("2"));
    QCOMPARE(dialog.set_sta, pulse);
    QCOMPARE(dialog.second_point, sec_sta);
    QCOMPARE(dialog.findChild<QRadioButton *>("rb01")->isChecked(), pulse);
    QCOMPARE(dialog.findChild<QRadioButton *>("rb02")->isChecked(), !pulse);
    QCOMPARE(dialog.findChild<QRadioButton *>("rb11")->isChecked(), sec_sta);
    QCOMPARE(dialog.findChild<QRadioButton *>("rb12")->isChecked(), !sec_sta);
}

void SetTimeDialogTest::clicksSetTheState()
{
    SetTimeDialog dialog;
    // A default dialog starts with inching on and the half second added.
    QVERIFY(dialog.set_sta && dialog.second_point);

    click(dialog, "rb02");
    QVERIFY(!dialog.set_sta);
    QVERIFY(dialog.second_point);
    click(dialog, "rb12");
    QVERIFY(!dialog.set_sta);
    QVERIFY(!dialog.second_point);
    // rb11 was unchecked by its group when rb12 was clicked, not by the test.
    QVERIFY(!dialog.findChild<QRadioButton *>("rb11")->isChecked());
    click(dialog, "rb01");
    click(dialog, "rb11");
    QVERIFY(dialog.set_sta && dialog.second_point);
    QVERIFY(!dialog.findChild<QRadioButton *>("rb02")->isChecked());
}

void SetTimeDialogTest::all_time_data()
{
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<QString>("seconds");
    QTest::addColumn<bool>("halfSecond");
    QTest::addColumn<int>("total");

    // Worked totals: 0:0 with the half second is 500, and 59:59 with it is 59 × 60000 + 59 × 1000
    // + 500 = 3599500, the top of the range.
    QTest::newRow("smallest") << "0" << "0" << true << 500;
    QTest::newRow("zero") << "0" << "0" << false << 0;
    QTest::newRow("defaults, largest") << "59" << "59" << true << 3599500;
    QTest::newRow("59:59 without half") << "59" << "59" << false << 3599000;
    // Sixty minutes is 3600000, past 3599500, so it is refused with 0; seconds alone may still
    // exceed 59, as 90 seconds gives 90000.
    QTest::newRow("an hour") << "60" << "0" << false << 0;
    QTest::newRow("seconds only, largest") << "0" << "3599" << true << 3599500;
    QTest::newRow("seconds only, an hour") << "0" << "3600" << false << 0;
    QTest::newRow("90 seconds") << "0" << "90" << false << 90000;
    // Leading zeros are accepted: 7 × 60000 + 7 × 1000 = 427000.
    QTest::newRow("leading zeros") << "007" << "007" << false << 427000;
    QTest::newRow("many leading zeros") << "0000000000000000000000000001" << "0" << false << 60000;
    // Only plain ASCII digits pass: a point, a sign, a blank, a letter, an empty field or a
    // non-ASCII digit all give 0, even with the half second chosen.
    QTest::newRow("decimal point") << "1.5" << "0" << false << 0;
    QTest::newRow("minus") << "-1" << "30" << false << 0;
    QTest::newRow("plus") << "+1" << "0" << false << 0;
    QTest::newRow("leading blank") << " 1" << "0" << false << 0;
    QTest::newRow("trailing blank") << "1" << "5 " << false << 0;
    QTest::newRow("letter") << "1e3" << "0" << false << 0;
    QTest::newRow("empty minutes") << "" << "5" << true << 0;
    QTest::newRow("empty seconds") << "5" << "" << true << 0;
    QTest::newRow("full-width digit") << QString::fromUtf8("１") << "0" << false << 0;
    QTest::newRow("Arabic-Indic digit") << "0" << QString::fromUtf8("٣") << false << 0;
    // Each of these lands on a valid total if the value wraps.
    QTest::newRow("2^64 + 1 minutes") << "18446744073709551617" << "0" << false << 0;
    QTest::newRow("2^32 + 1 minutes") << "4294967297" << "0" << false << 0;
    QTest::newRow("2^64 + 5 seconds") << "0" << "18446744073709551621" << false << 0;
    QTest::newRow("2^32 + 5 seconds") << "0" << "4294967301" << false << 0;
    QTest::newRow("product wraps 32 bits") << "71583" << "0" << false << 0;
    QTest::newRow("hundred digits") << QString(100, '9') << QString(100, '9') << true << 0;
}

void SetTimeDialogTest::all_time()
{
    QFETCH(QString, minutes);
    QFETCH(QString, seconds);
    QFETCH(bool, halfSecond);
    QFETCH(int, total);

    // The dialog starts with the opposite half-second choice, so the click below really changes
    // the state instead of clicking an already checked button.
    SetTimeDialog dialog(nullptr, 0, 0, true, !halfSecond);
    click(dialog, halfSecond ? "rb11" : "rb12");
    // Text is set after the click, so all_time() reads the fields as they are at the call.
    dialog.minute->setText(minutes);
    dialog.second->setText(seconds);
    QCOMPARE(dialog.all_time(), total);
}

QTEST_MAIN(SetTimeDialogTest)
#include "tst_settimedialog.moc"
