/*
 * Drives a MainWindow subclass with device update and removal texts and with table clicks, and
 * checks that the table's rows, texts and cell backgrounds follow the window's two device maps,
 * UI_sub_info and mDNS_info_sta. Each test gets a fresh window built in init() around a
 * FakeEngine, and the test keeps a plain pointer to that engine. Events go in through
 * thread_deal_mDNS_new but are drawn later by renderTimer, so apply() waits for that timer before
 * anything is read. Clicks are emitted as cellClicked signals, and the subclass records the
 * commands they start instead of running them. checkInvariants and checkTableMatchesMaps hold the
 * rules every settled state must keep.
 */
#include "deviceevent.h"
#include "fakeengine.h"
#include "mainwindow.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStatusBar>
#include <QTableWidget>
#include <QtTest>

namespace {

// startup and rssi go into the JSON raw, so callers quote strings themselves: the default
// "\"stay\"" becomes a JSON string, while "1" becomes a number. For example, update("x", "off",
// "\"on\"", "-61") gives data1 {"switch":"off","startup":"on",...,"rssi":-61}.
QString update(const QString &id, const QString &switchText = "on", const QString &startup = "\"stay\"",
               const QString &rssi = "-50")
{
    const QString data1 = QStringLiteral(R"({"switch":"%1","startup":%2,"pulse":"off","pulseWidth":500,"rssi":%3})")
                              .arg(switchText, startup, rssi);
    return DeviceEvent::updateText(id, "127.0.0.2", 8081, {{"type", "tesk_plug"}, {"data1", data1.toUtf8()}});
}

QString removal(const QString &id)
{
    return DeviceEvent::removalText(id);
}

// Background as a cell shows it: no colour at all when no data is set.
QString backgroundOf(const QTableWidgetItem *item)
{
    const QVariant data = item->data(Qt::BackgroundRole);
    // QColor::name() spells colours as lower-case #rrggbb, so the constants below are written that
    // way, and "none" stands apart from every real colour.
    return data.isValid() ? data.value<QBrush>().color().name() : QStringLiteral("none");
}

const QString blue = "#0000ff", white = "#ffffff", magenta = "#ff00ff", cyan = "#00ffff",
              green = "#008000", none = "none";

// Records the commands that the cells start.
class CommandRecordingWindow : public MainWindow
{
public:
    using MainWindow::MainWindow;
    // One entry per started command, in call order: "id:number" from run_a_dev, or "id:inching".
    QStringList started;

protected:
    // Records the call instead of running it. Anything other than the {"b":"null"} placeholder
    // adds ":args?", so exact comparisons in the tests fail if a cell ever passes real arguments.
    void run_a_dev(const QString &id, int command_num, const nlohmann::ordered_json &command_vrg) override
    {
        // The cells' commands take no arguments.
        const bool placeholder = command_vrg == nlohmann::ordered_json({{"b", "null"}});
        started << QStringLiteral("%1:%2%3").arg(id).arg(command_num).arg(placeholder ? "" : ":args?");
    }
    // Inching goes through its own override rather than run_a_dev, so it is recorded with its own
    // suffix.
    void set_POINT_a_sub(const QString &id) override { started << id + ":inching"; }
};

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsEmptyWithItsLayout();
    void undecodableUpdateIsDroppedWhole_data();
    void undecodableUpdateIsDroppedWhole();
    void rowShowsDeviceState_data();
    void rowShowsDeviceState();
    void relayChangeMovesTheColour();
    void removalMovesRowsUpAndKeepsTheRest();
    void unknownRemovalChangesNothing();
    void returningDeviceIsNewAndNoLongerSelected();
    void columnZeroClickTogglesSelection();
    void cellClicksStartTheirCommand_data();
    void cellClicksStartTheirCommand();
    void clickActsOnTheDeviceShownOnTheRow();
    void selectionButtons();
    void selectionShowsAtTheNextEvent_data();
    void selectionShowsAtTheNextEvent();
    void rename_data();
    void rename();
    void inPlaceRenderMatchesFullRender();
    void statusBarTellsWhenDiscoveryCannotRun();

private:
    // Tests that must look at the state between an event and its redraw call thread_deal_mDNS_new
    // directly instead.
    void apply(const QStringList &events);
    void settle();
    void click(int row, int column);
    void checkInvariants();
    void checkTableMatchesMaps();
    QString cellText(int row, int column) const;
    QString cellBackground(int row, int column) const;

    // The fake's unique_ptr is moved into the window's constructor, so this plain pointer is how
    // tests reach the fake to change its availability.
    FakeEngine *engine = nullptr;
    CommandRecordingWindow *window = nullptr;
    QTableWidget *table = nullptr;
};

// A new window per test, so no device, selection or pending redraw carries over. The table is
// found by its object name, and QVERIFY stops the test if it is missing.
void MainWindowTest::init()
{
    auto fake = std::make_unique<FakeEngine>();
    engine = fake.get();
    window = new CommandRecordingWindow(std::move(fake));
    table = window->findChild<QTableWidget *>("tableWidget");
    QVERIFY(table);
}

void MainWindowTest::cleanup()
{
    delete window;
}

// All events go in first and settle() comes once, so a batch may be drawn in a single redraw, as
// it would be in the program.
void MainWindowTest::apply(const QStringList &events)
{
    for (const QString &event : events)
        window->thread_deal_mDNS_new(event);
    settle();
}

void MainWindowTest::settle()
{
    // QTRY spins the event loop, so the pending redraw can run. The wait fails after 2000 ms if
    // the timer stays active.
    QTRY_VERIFY_WITH_TIMEOUT(!window->renderTimer.isActive(), 2000);
}

void MainWindowTest::click(int row, int column)
{
    // Emitting the signal directly skips mouse handling, so the slot gets exactly this row and
    // column, even one with no item (row 5 in cellClicksStartTheirCommand).
    emit table->cellClicked(row, column);
}

QString MainWindowTest::cellText(int row, int column) const
{
    const QTableWidgetItem *item = table->item(row, column);
    // A missing item turns into a visible mismatch in QCOMPARE instead of a null dereference.
    return item ? item->text() : QStringLiteral("<no item>");
}

QString MainWindowTest::cellBackground(int row, int column) const
{
    const QTableWidgetItem *item = table->item(row, column);
    return item ? backgroundOf(item) : QStringLiteral("<no item>");
}

void MainWindowTest::checkInvariants()
{
    // Both maps must hold the same ids in the same order.
    QCOMPARE(window->UI_sub_info.keys(), window->mDNS_info_sta.keys());
    int expected = 0;
    for (const auto &[id, row] : window->UI_sub_info) {
        // Row numbers must run 0, 1, 2, ... in the map's order, so a removal leaves no gap and no
        // duplicate.
        QCOMPARE(row.line_num, expected++);
        // Only this direction is checked. The selection buttons change select_name at once, but
        // the shown flags only change at the next device event.
        if (row.select_state)
            QVERIFY(window->select_name.contains(id));
    }
    QCOMPARE(window->sub_total, window->UI_sub_info.size());
}

// What a render from scratch shows: every cell's text and background follow
// from the two maps alone.
void MainWindowTest::checkTableMatchesMaps()
{
    QCOMPARE(table->rowCount(), window->UI_sub_info.size());
    QCOMPARE(table->columnCount(), 9);
    for (const auto &[id, row] : window->UI_sub_info) {
        // Dereferenced without a check; this relies on both maps holding the same ids, as
        // checkInvariants asserts.
        const DeviceStatus &status = *window->mDNS_info_sta.find(id);
        const int r = row.line_num;
        // Column 8 expects rssi read as an int, so this check suits integer rssi values such as
        // those inPlaceRenderMatchesFullRender sends.
        const QStringList texts = {row.usr_name, "Edit name", "ON", "OFF", "Power-on-state-ON",
                                   "Power-on-state-OFF", "Power-on-state-KEEP", "Inching",
                                   QString::number(status.rssi.get<int>())};
        // Column 0 is always coloured, blue or white. ON and OFF each light only for their own
        // relay state, and a startup column turns green only on an exact match. For example,
        // switch off with startup "stay" gives none, cyan, none, none, green for columns 2 to 6.
        const QStringList backgrounds = {row.select_state ? blue : white,
                                         none,
                                         status.switch_on ? magenta : none,
                                         status.switch_on ? none : cyan,
                                         status.startup == "on" ? green : none,
                                         status.startup == "off" ? green : none,
                                         status.startup == "stay" ? green : none,
                                         none,
                                         none};
        for (int column = 0; column < 9; ++column) {
            QCOMPARE(cellText(r, column), texts[column]);
            QCOMPARE(cellBackground(r, column), backgrounds[column]);
        }
    }
}

void MainWindowTest::startsEmptyWithItsLayout()
{
    QCOMPARE(window->windowTitle(), QString("TESK tool(v1.2.0)"));
    // 1124 by 567, unless the buttons' texts need more width in this font.
    QCOMPARE(window->size(), QSize(1124, 567).expandedTo(window->minimumSizeHint()));
    // The window is already visible, without the test showing it.
    QVERIFY(window->isVisible());
    QCOMPARE(table->rowCount(), 0);
    QCOMPARE(table->columnCount(), 9);
    QVERIFY(table->horizontalHeader()->isHidden());
    QVERIFY(table->verticalHeader()->isHidden());
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(window->statusBar()->currentMessage(), QString());

    // Listed left to right in two runs. The first run ends before pB_all, and the second run
    // starts there.
    const QVector<QPair<QString, QString>> buttons = {
        {"pB_ON", "ON"}, {"pB_OFF", "OFF"}, {"pB_UP_ON", "Power-on-state-ON"},
        {"pB_UP_KEEP", "Power-on-state-KEEP"}, {"pB_UP_OFF", "Power-on-state-OFF"},
        {"pB_SET_POINT", "Batch Inching Setting"}, {"pB_info", "Info"}, {"pB_signal", "Signal"},
        {"ROOT", "Firmware flash"}, {"pB_all", "Select all"}, {"pB_inverse", "Inverse selection"},
        {"pB_cancel", "Cancel selection"}, {"MODIFY_SSID_PASSWORD", "Change SSID & Password"}};
    int previousX = -1;
    for (const auto &[name, text] : buttons) {
        const auto *button = window->findChild<QPushButton *>(name);
        QVERIFY2(button, qPrintable(name));
        // "&&" is how a button shows a literal ampersand.
        QCOMPARE(QString(button->text()).replace("&&", "&"), text);
        // Resetting previousX lets the second run start left of where the first one ended.
        if (name == "pB_all")
            previousX = -1;
        QVERIFY2(button->x() > previousX, qPrintable(name + " out of order"));
        previousX = button->x();
    }
    // The heading label is found by its object name "label".
    const auto *title = window->findChild<QLabel *>("label");
    QCOMPARE(title->text(), QString("TESK mode tool"));
    QCOMPARE(title->font().pointSize(), 32);
}

// Each row is one event text that must be rejected in full. txtOf writes the four lines by hand
// (id, address, port, then the JSON object), while withData1 builds a well-formed event that
// carries only a data1 field.
void MainWindowTest::undecodableUpdateIsDroppedWhole_data()
{
    QTest::addColumn<QString>("event");
    // A valid update whose switch, startup and rssi all differ from the defaults. Cut to its first
    // three lines, it becomes the "three lines" case.
    const QString good = update("aaaaaaaaaa", "off", "\"on\"", "-70");
    const QString txtOf = "aaaaaaaaaa\n127.0.0.9\n9\n%1";
    auto withData1 = [&](const QString &data1) {
        return DeviceEvent::updateText("aaaaaaaaaa", "127.0.0.9", 9, {{"data1", data1.toUtf8()}});
    };
    QTest::newRow("three lines") << good.section('\n', 0, 2);
    QTest::newRow("line 4 not JSON") << txtOf.arg("{type");
    QTest::newRow("line 4 an array") << txtOf.arg("[1]");
    QTest::newRow("no data1") << txtOf.arg(R"({"type":"tesk_plug"})");
    QTest::newRow("data1 not text") << txtOf.arg(R"({"data1":{"switch":"on"}})");
    QTest::newRow("data1 not an object") << withData1("[\"on\"]");
    QTest::newRow("data1 not JSON") << withData1("switch=on");
    // Unlike startup, which may be of any JSON type, rssi must be present and switch and pulse
    // must be strings.
    QTest::newRow("no rssi") << withData1(R"({"switch":"on","startup":"on","pulse":"on","pulseWidth":1})");
    QTest::newRow("no switch") << withData1(R"({"startup":"on","pulse":"on","pulseWidth":1,"rssi":1})");
    QTest::newRow("switch not text") << withData1(R"({"switch":true,"startup":"on","pulse":"on","pulseWidth":1,"rssi":1})");
    QTest::newRow("pulse not text") << withData1(R"({"switch":"on","startup":"on","pulse":0,"pulseWidth":1,"rssi":1})");
}

void MainWindowTest::undecodableUpdateIsDroppedWhole()
{
    QFETCH(QString, event);

    // On its own, the bad event creates no device.
    apply({event});
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(window->mDNS_info_sta.isEmpty());

    // The bad event comes after a good one for the same id. The address, rssi and ON colour that
    // follow show that no field of the bad event was partly applied.
    apply({update("aaaaaaaaaa"), event});
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(window->mDNS_info_sta.find("aaaaaaaaaa")->ip, QString("127.0.0.2"));
    QCOMPARE(cellText(0, 8), QString("-50"));
    QCOMPARE(cellBackground(0, 2), magenta);
}

void MainWindowTest::rowShowsDeviceState_data()
{
    QTest::addColumn<QString>("switchText");
    QTest::addColumn<QString>("startup");
    QTest::addColumn<QString>("rssi");
    // Expected backgrounds of columns 2 to 6, and the text of column 8.
    QTest::addColumn<QStringList>("backgrounds");
    QTest::addColumn<QString>("rssiText");

    QTest::newRow("on, stay") << "on" << "\"stay\"" << "-50"
                              << QStringList{magenta, none, none, none, green} << "-50";
    QTest::newRow("off, on") << "off" << "\"on\"" << "-61"
                             << QStringList{none, cyan, green, none, none} << "-61";
    QTest::newRow("off, off") << "off" << "\"off\"" << "0"
                              << QStringList{none, cyan, none, green, none} << "0";
    // The expected rows treat the switch as off exactly when its text contains lower-case "off":
    // "OFF" shows magenta and "turned-off" shows cyan.
    QTest::newRow("upper-case OFF counts as on") << "OFF" << "\"stay\"" << "-1"
                                                 << QStringList{magenta, none, none, none, green} << "-1";
    QTest::newRow("off inside a word is off") << "turned-off" << "\"x\"" << "-2"
                                              << QStringList{none, cyan, none, none, none} << "-2";
    // Startup must be exactly "on", "off" or "stay". "ON", "x" and a number each light no startup
    // column.
    QTest::newRow("startup ON is no state") << "on" << "\"ON\"" << "-3"
                                            << QStringList{magenta, none, none, none, none} << "-3";
    QTest::newRow("startup not text") << "on" << "1" << "-4"
                                      << QStringList{magenta, none, none, none, none} << "-4";
    // The rssi column shows the value as given: -40.5 stays fractional, and a JSON string shows
    // without its quotes.
    QTest::newRow("fractional rssi") << "on" << "\"on\"" << "-40.5"
                                     << QStringList{magenta, none, green, none, none} << "-40.5";
    QTest::newRow("rssi as text") << "on" << "\"on\"" << "\"weak\""
                                  << QStringList{magenta, none, green, none, none} << "weak";
}

void MainWindowTest::rowShowsDeviceState()
{
    QFETCH(QString, switchText);
    QFETCH(QString, startup);
    QFETCH(QString, rssi);
    QFETCH(QStringList, backgrounds);
    QFETCH(QString, rssiText);

    apply({update("a1b2c3d4e5", switchText, startup, rssi)});
    QCOMPARE(table->rowCount(), 1);
    const QStringList texts = {"a1b2c3d4e5", "Edit name", "ON", "OFF", "Power-on-state-ON",
                               "Power-on-state-OFF", "Power-on-state-KEEP", "Inching", rssiText};
    for (int column = 0; column < 9; ++column)
        QCOMPARE(cellText(0, column), texts[column]);
    QCOMPARE(cellBackground(0, 0), white);
    QCOMPARE(cellBackground(0, 1), none);
    for (int column = 2; column <= 6; ++column)
        QCOMPARE(cellBackground(0, column), backgrounds[column - 2]);
    QCOMPARE(cellBackground(0, 7), none);
    QCOMPARE(cellBackground(0, 8), none);
}

void MainWindowTest::relayChangeMovesTheColour()
{
    // A second update for the same id changes row 0 in place rather than adding a row. The colour
    // moves from column 2 to column 3 and back.
    apply({update("a1b2c3d4e5", "on")});
    apply({update("a1b2c3d4e5", "off")});
    QCOMPARE(cellBackground(0, 2), none);
    QCOMPARE(cellBackground(0, 3), cyan);
    apply({update("a1b2c3d4e5", "on")});
    QCOMPARE(cellBackground(0, 2), magenta);
    QCOMPARE(cellBackground(0, 3), none);
}

void MainWindowTest::removalMovesRowsUpAndKeepsTheRest()
{
    apply({update("aaaaaaaaaa"), update("bbbbbbbbbb"), update("cccccccccc", "off", "\"off\"", "-77")});
    // Selects the third device so the test can check that its selection survives the row move.
    click(2, 0);
    // Set straight in the map rather than through the dialog. A correct name after the move
    // therefore shows that the redraw reads names from the map, not from the old cells.
    window->UI_sub_info.find("cccccccccc")->usr_name = "Garage";

    apply({removal("bbbbbbbbbb")});
    checkInvariants();
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(cellText(0, 0), QString("aaaaaaaaaa"));
    QCOMPARE(cellText(1, 0), QString("Garage"));
    QCOMPARE(cellBackground(1, 0), blue);
    QCOMPARE(cellBackground(1, 3), cyan);
    QCOMPARE(cellText(1, 8), QString("-77"));

    // A new device goes after the moved rows, at row 2.
    apply({update("dddddddddd")});
    checkInvariants();
    QCOMPARE(cellText(2, 0), QString("dddddddddd"));
    checkTableMatchesMaps();
}

void MainWindowTest::unknownRemovalChangesNothing()
{
    apply({update("aaaaaaaaaa")});
    // Removing an unknown id, even twice, must not schedule a redraw. That is why renderTimer is
    // checked without settling.
    window->thread_deal_mDNS_new(removal("zzzzzzzzzz"));
    window->thread_deal_mDNS_new(removal("zzzzzzzzzz"));
    QVERIFY(!window->renderTimer.isActive());
    QCOMPARE(window->UI_sub_info.keys(), QStringList{"aaaaaaaaaa"});

    apply({removal("aaaaaaaaaa")});
    // A second removal of an id already removed is treated the same as an unknown one.
    window->thread_deal_mDNS_new(removal("aaaaaaaaaa"));
    QVERIFY(!window->renderTimer.isActive());
    QCOMPARE(table->rowCount(), 0);
}

void MainWindowTest::returningDeviceIsNewAndNoLongerSelected()
{
    apply({update("aaaaaaaaaa"), update("bbbbbbbbbb")});
    click(0, 0);
    QCOMPARE(window->select_name, QStringList{"aaaaaaaaaa"});

    // Leave and return in one batch. The device comes back as new, after the other device, so it
    // now sits on row 1.
    apply({removal("aaaaaaaaaa"), update("aaaaaaaaaa")});
    checkInvariants();
    QCOMPARE(cellText(1, 0), QString("aaaaaaaaaa"));
    QCOMPARE(cellBackground(1, 0), white);
    // It shows unselected, so no batch command may go to it.
    QCOMPARE(window->select_name, QStringList{});
}

void MainWindowTest::columnZeroClickTogglesSelection()
{
    apply({update("aaaaaaaaaa"), update("bbbbbbbbbb")});
    // Unlike the selection buttons, a column 0 click recolours its cell at once.
    click(1, 0);
    QCOMPARE(cellBackground(1, 0), blue);
    QCOMPARE(window->select_name, QStringList{"bbbbbbbbbb"});
    click(0, 0);
    // Clicking a selected row removes it from select_name and leaves the other selected rows in
    // place.
    click(1, 0);
    QCOMPARE(cellBackground(1, 0), white);
    QCOMPARE(window->select_name, QStringList{"aaaaaaaaaa"});
    checkInvariants();
}

// Column order and command numbers differ. Columns 2 to 6 start commands 0, 1, 3, 4, 2, inching
// goes through its own override, and the signal column starts nothing.
void MainWindowTest::cellClicksStartTheirCommand_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("started");
    QTest::newRow("ON") << 2 << QStringList{"bbbbbbbbbb:0"};
    QTest::newRow("OFF") << 3 << QStringList{"bbbbbbbbbb:1"};
    QTest::newRow("power-on ON") << 4 << QStringList{"bbbbbbbbbb:3"};
    QTest::newRow("power-on OFF") << 5 << QStringList{"bbbbbbbbbb:4"};
    QTest::newRow("power-on KEEP") << 6 << QStringList{"bbbbbbbbbb:2"};
    QTest::newRow("Inching") << 7 << QStringList{"bbbbbbbbbb:inching"};
    QTest::newRow("signal column") << 8 << QStringList{};
}

void MainWindowTest::cellClicksStartTheirCommand()
{
    QFETCH(int, column);
    QFETCH(QStringList, started);

    // A service name too short for an ID gives a device with an empty one.
    apply({update("aaaaaaaaaa"), update("bbbbbbbbbb"), update("")});
    // The cell is selected first so the test can check that the click clears the view's selection
    // and does not add the device to select_name.
    table->item(1, column)->setSelected(true);
    click(1, column);
    QCOMPARE(window->started, started);
    QVERIFY(!table->item(1, column)->isSelected());
    QVERIFY(window->select_name.isEmpty());

    // A row that no device holds does nothing.
    click(5, column);
    QCOMPARE(window->started, started);
}

void MainWindowTest::clickActsOnTheDeviceShownOnTheRow()
{
    apply({update("aaaaaaaaaa"), update("bbbbbbbbbb"), update("cccccccccc")});
    // B leaves; until the table is redrawn, row 1 still shows B.
    window->thread_deal_mDNS_new(removal("bbbbbbbbbb"));
    click(1, 2);
    QCOMPARE(window->started, QStringList{});
    settle();
    // After the redraw, row 1 shows C, so the ON cell starts C's command 0.
    click(1, 2);
    QCOMPARE(window->started, QStringList{"cccccccccc:0"});
}

void MainWindowTest::selectionButtons()
{
    apply({update("aaaaaaaaaa"), update("bbbbbbbbbb"), update("cccccccccc")});
    // QPushButton::click() emits clicked before it returns, so the effect can be checked on the
    // next line.
    auto press = [this](const char *name) { window->findChild<QPushButton *>(name)->click(); };

    click(1, 0);
    press("pB_all");
    // Pressing twice adds no duplicate. The already selected b keeps its place ahead of the rest,
    // which follow in row order.
    press("pB_all");
    QCOMPARE(window->select_name, QStringList({"bbbbbbbbbb", "aaaaaaaaaa", "cccccccccc"}));
    // Column 0 follows at the next device event, not at once.
    QCOMPARE(cellBackground(0, 0), white);
    // Only a is updated, yet all three rows turn blue. One event redraws column 0 for every row.
    apply({update("aaaaaaaaaa")});
    for (int row = 0; row < 3; ++row)
        QCOMPARE(cellBackground(row, 0), blue);

    // Deselects a, leaving b and c. Inverse then gives {a}, and a second inverse gives {b, c}
    // again.
    click(0, 0);
    press("pB_inverse");
    QCOMPARE(window->select_name, QStringList{"aaaaaaaaaa"});
    press("pB_inverse");
    QCOMPARE(window->select_name, QStringList({"bbbbbbbbbb", "cccccccccc"}));
    checkInvariants();

    // Cancel empties select_name at once, but the colours stay until the update below.
    press("pB_cancel");
    QVERIFY(window->select_name.isEmpty());
    apply({update("aaaaaaaaaa")});
    for (int row = 0; row < 3; ++row)
        QCOMPARE(cellBackground(row, 0), white);
}

// Steps: "clickN" clicks column 0 of row N, "all", "inverse" and "cancel"
// press the selection buttons. Then each device sends the very text it sent
// before, and column 0 must show the selection.
void MainWindowTest::selectionShowsAtTheNextEvent_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("shown"); // column 0 after the steps
    QTest::addColumn<QStringList>("next");  // column 0 after the next events

    QTest::newRow("select all") << QStringList{"all"} << QStringList{white, white} << QStringList{blue, blue};
    QTest::newRow("click, then inverse")
            << QStringList{"click0", "inverse"} << QStringList{blue, white} << QStringList{white, blue};
    QTest::newRow("click twice, then select all")
            << QStringList{"click0", "click0", "all"} << QStringList{white, white} << QStringList{blue, blue};
    // Inverse puts both ids in select_name without redrawing. The click on row 1 then removes b
    // again, so both rows show white until the next events turn only row 0 blue.
    QTest::newRow("inverse, then click")
            << QStringList{"inverse", "click1"} << QStringList{white, white} << QStringList{blue, white};
    QTest::newRow("select all, cancel") << QStringList{"all", "cancel"} << QStringList{white, white}
                                        << QStringList{white, white};
}

void MainWindowTest::selectionShowsAtTheNextEvent()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, next);

    const QStringList events = {update("aaaaaaaaaa"), update("bbbbbbbbbb", "off")};
    apply(events);
    // Maps the step words to the object names of their buttons.
    const QHash<QString, const char *> buttons = {{"all", "pB_all"}, {"inverse", "pB_inverse"}, {"cancel", "pB_cancel"}};
    for (const QString &step : steps) {
        if (step.startsWith("click"))
            click(step.mid(5).toInt(), 0);
        else
            window->findChild<QPushButton *>(buttons[step])->click();
    }
    // Lets any redraw that the steps scheduled run before column 0 is read.
    settle();
    QCOMPARE(QStringList({cellBackground(0, 0), cellBackground(1, 0)}), shown);

    // The identical texts are sent again, so only the selection can account for a change in column
    // 0.
    apply(events);
    QCOMPARE(QStringList({cellBackground(0, 0), cellBackground(1, 0)}), next);
    checkTableMatchesMaps();
}

void MainWindowTest::rename_data()
{
    // Columns: the text typed into the dialog, whether it is accepted, whether b leaves while the
    // dialog is open, and the expected text in column 0 of row 1. An accepted empty name shows
    // empty. When b has left, row 1 holds c and keeps c's id.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("removedMeanwhile");
    QTest::addColumn<QString>("shown");
    QTest::newRow("new name") << "Kitchen kettle" << true << false << "Kitchen kettle";
    QTest::newRow("empty name") << "" << true << false << "";
    QTest::newRow("cancel") << "Ignored" << false << false << "bbbbbbbbbb";
    QTest::newRow("device left meanwhile") << "Lost" << true << true << "cccccccccc";
}

void MainWindowTest::rename()
{
    QFETCH(QString, typed);
    QFETCH(bool, accept);
    QFETCH(bool, removedMeanwhile);
    QFETCH(QString, shown);

    apply({update("aaaaaaaaaa"), update("bbbbbbbbbb"), update("cccccccccc")});
    bool dialogSeen = false;
    // Queued before the click because the dialog runs its own modal loop inside the click. The
    // zero timer fires within that loop, while the dialog is the active modal widget.
    QTimer::singleShot(0, this, [&] {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialogSeen = true;
        QCOMPARE(dialog->windowTitle(), QString("input name"));
        QCOMPARE(dialog->labelText(), QString("name:"));
        // The dialog opens empty rather than holding the current name.
        QCOMPARE(dialog->textValue(), QString());
        if (removedMeanwhile)
            window->thread_deal_mDNS_new(removal("bbbbbbbbbb"));
        dialog->setTextValue(typed);
        accept ? dialog->accept() : dialog->reject();
    });
    click(1, 1);
    // A failing QVERIFY inside the lambda only returns from the lambda. Checking dialogSeen here
    // turns a missing dialog into a test failure.
    QVERIFY(dialogSeen);
    settle();
    QCOMPARE(cellText(1, 0), shown);

    // The name lasts through later updates of the device.
    apply({update("aaaaaaaaaa"), update(removedMeanwhile ? "cccccccccc" : "bbbbbbbbbb", "off")});
    QCOMPARE(cellText(1, 0), shown);
    checkInvariants();
}

// Events are applied one by one but drawn in place and at most every few
// milliseconds; once they are drawn, the table must look exactly as if it had
// been rebuilt from scratch after each one.
void MainWindowTest::inPlaceRenderMatchesFullRender()
{
    // A fixed seed, so every run replays the same sequence of events and any failure can be
    // reproduced.
    QRandomGenerator random(20261215);
    const QStringList switches = {"on", "off"};
    const QStringList startups = {"\"on\"", "\"off\"", "\"stay\"", "\"none\""};
    QStringList ids;
    for (int i = 0; i < 30; ++i)
        ids << QStringLiteral("dev%1").arg(i, 7, 10, QChar('0'));

    for (int round = 0; round < 40; ++round) {
        for (int step = 0; step < 60; ++step) {
            const QString id = ids[random.bounded(ids.size())];
            // Values 0 to 6 send an update, 7 and 8 a removal, and 9 clicks column 0 of a random
            // shown row. Nothing is settled until the round ends, so clicks may land on rows that
            // are not yet redrawn.
            const int action = random.bounded(10);
            if (action < 7) {
                window->thread_deal_mDNS_new(update(id, switches[random.bounded(2)],
                                                    startups[random.bounded(4)],
                                                    QString::number(-random.bounded(100))));
            } else if (action < 9) {
                window->thread_deal_mDNS_new(removal(id));
            } else if (table->rowCount() > 0) {
                click(random.bounded(table->rowCount()), 0);
            }
        }
        // Forty rounds of sixty steps. Each round ends with one redraw, which must match the full
        // render exactly.
        settle();
        checkInvariants();
        checkTableMatchesMaps();
    }
}

void MainWindowTest::statusBarTellsWhenDiscoveryCannotRun()
{
    // The window must notice the change by itself within 3 s and show some message. The text
    // itself is not checked.
    engine->available = false;
    QTRY_VERIFY_WITH_TIMEOUT(!window->statusBar()->currentMessage().isEmpty(), 3000);
    engine->available = true;
    QTRY_COMPARE_WITH_TIMEOUT(window->statusBar()->currentMessage(), QString(), 3000);
}

QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
