// Names and values from the LAN are shown, never obeyed: a Device ID or an
// rssi text holding control characters, line breaks, direction overrides,
// markup or a long run shows as one line of plain text in the table, the
// result dialog, the flash dialog's device list and the message box that
// names the chosen device; the device is still commanded by its real ID.
#include "deviceevent.h"
#include "devicestatusmap.h"
#include "fakeengine.h"
#include "mainwindow.h"
#include "modalwatcher.h"
#include "resultdialog.h"
#include "rootdialog.h"
#include "widgetprobe.h"

#include <QComboBox>
#include <QLabel>
#include <QTableWidget>
#include <QtTest>

namespace {

// U+FFFD, which the expected texts use for each character that must not take effect on screen.
const QString replacement(QChar(0xfffd));

// The rssi text goes into data1 unquoted, so a data row passes raw JSON: a number like -50 or a
// quoted string.
QString update(const QString &id, const QString &rssi)
{
    const QString data1 = QStringLiteral(R"({"switch":"on","startup":"stay","pulse":"off","pulseWidth":500,"rssi":%1})")
                                  .arg(rssi);
    return DeviceEvent::updateText(id, "127.0.0.2", 8081, {{"type", "tesk_plug"}, {"data1", data1.toUtf8()}});
}

// The label of `dialog` that shows `text`, or none.
const QLabel *labelShowing(const QWidget &dialog, const QString &text)
{
    // Compares the exact text, so a label whose value was altered or wrapped is not found.
    for (const QLabel *label : dialog.findChildren<QLabel *>()) {
        if (label->text() == text)
            return label;
    }
    return nullptr;
}

} // namespace

class LanNamesTest : public QObject
{
    Q_OBJECT

private slots:
    void shownAsPlainText_data();
    void shownAsPlainText();
};

void LanNamesTest::shownAsPlainText_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("rssi"); // as JSON
    QTest::addColumn<QString>("shownId");
    QTest::addColumn<QString>("shownRssi");

    // 255 characters that must show in full, not cut.
    const QString longText(255, QChar('w'));
    QTest::newRow("plain") << "a1b2c3d4e5" << "-50" << "a1b2c3d4e5" << "-50";
    // \r, U+0085 and \n each become one replacement, so \r\n gives two.
    QTest::newRow("line breaks") << "ab\rcd\u0085ef" << R"("-50\n-60\r\n")"
                                 << "ab" + replacement + "cd" + replacement + "ef"
                                 << "-50" + replacement + "-60" + replacement + replacement;
    QTest::newRow("direction overrides") << QString::fromUtf8("\u202eexe.txt\u2066") << R"("\u200f-5\u202d0")"
                                         << replacement + "exe.txt" + replacement
                                         << replacement + "-5" + replacement + "0";
    // Markup is shown as literal text, neither removed nor rendered.
    QTest::newRow("markup") << "<b>x</b><i>" << R"("<img src=x><a href=y>-50</a>")" << "<b>x</b><i>"
                            << "<img src=x><a href=y>-50</a>";
    // Only the control characters are replaced. The printable [31m after the escape stays.
    QTest::newRow("controls") << QString::fromUtf8("\x01\x1b[31m\x7f\t") << R"("\u0000\u0007")"
                              << replacement + replacement + "[31m" + replacement + replacement
                              << replacement + replacement;
    QTest::newRow("separators") << QString::fromUtf8("a\u2028b\u2029c") << R"("\u2028")"
                                << "a" + replacement + "b" + replacement + "c" << replacement;
    // A lone high surrogate is replaced, while a valid pair from JSON shows as the emoji.
    QTest::newRow("unpaired surrogate") << QString(QChar(0xd800)) + "abc" << R"("\ud83d\ude00")"
                                        << replacement + "abc" << QString::fromUtf8("\U0001F600");
    QTest::newRow("long value") << "a1b2c3d4e5" << '"' + longText + '"' << "a1b2c3d4e5" << longText;
}

void LanNamesTest::shownAsPlainText()
{
    QFETCH(QString, id);
    QFETCH(QString, rssi);
    QFETCH(QString, shownId);
    QFETCH(QString, shownRssi);

    MainWindow window(std::make_unique<FakeEngine>());
    auto *table = window.findChild<QTableWidget *>("tableWidget");
    window.thread_deal_mDNS_new(update(id, rssi));
    QTRY_COMPARE(table->rowCount(), 1);
    // The rssi cell can be filled after the row appears, so the test waits for it.
    QTRY_VERIFY(table->item(0, 8));
    QCOMPARE(table->item(0, 0)->text(), shownId);
    QCOMPARE(table->item(0, 8)->text(), shownRssi);

    DeviceResults replies;
    replies.insert_or_assign(id, nlohmann::ordered_json{{"error", 0}});
    // The result dialog must have a label with the cleaned ID, shown as plain text, so the markup
    // row stays literal.
    const resultDialog results(replies);
    const QLabel *label = labelShowing(results, shownId);
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);

    DeviceStatusMap devices;
    // A second device is stored along with the tested one. The test expects the tested device at
    // index 1 of the list.
    devices.store("0000000000", DeviceStatus());
    devices.store(id, DeviceStatus());
    ModalWatcher watcher;
    RootDialog flash(&devices);
    auto *list = flash.findChild<QComboBox *>("cBox_Dev");
    QCOMPARE(list->itemText(1), shownId);
    // Choosing it raises one box that names the shown ID in plain text.
    list->setCurrentIndex(1);
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].text, "The currently selected device id is" + shownId);
    QCOMPARE(watcher.boxes[0].textFormat, Qt::PlainText);
    // The item's data keeps the raw ID, so the device is addressed by its real ID and not by the
    // cleaned text.
    QCOMPARE(list->currentData().toString(), id);
}

QTEST_MAIN(LanNamesTest)
#include "tst_lannames.moc"
