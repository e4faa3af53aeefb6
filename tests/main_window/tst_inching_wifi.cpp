// The inching and Wi-Fi flows of the window, driven through their real
// dialogs: what each opens with, what reaches the command starters, and the
// message boxes on the way.
#include "deviceevent.h"
#include "fakeengine.h"
#include "mainwindow.h"
#include "modalwatcher.h"
#include "settimedialog.h"
#include "widgetprobe.h"
#include "wifidialog.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QtTest>

namespace {

// Two device IDs. init() gives deviceA inching off at 500 ms and deviceB inching on at 2500 ms, so
// a test can tell which device a dialog read.
const QString deviceA = "a1b2c3d4e5", deviceB = "f6a7b8c9d0";

QString update(const QString &id, const QString &pulse = "off", qint64 pulseWidth = 500)
{
    const QString data1 =
        QStringLiteral(R"({"switch":"on","startup":"stay","pulse":"%1","pulseWidth":%2,"rssi":-50})")
            .arg(pulse)
            .arg(pulseWidth);
    return DeviceEvent::updateText(id, "127.0.0.2", 8081, {{"type", "tesk_plug"}, {"data1", data1.toUtf8()}});
}

// Records what reaches the two command starters, one line per call:
// "all COMMAND ARGUMENTS" or "ID COMMAND ARGUMENTS", arguments as JSON.
class StarterRecordingWindow : public MainWindow
{
public:
    using MainWindow::MainWindow;
    // Filled in call order. Tests compare it whole, so an extra or a missing start fails the
    // comparison.
    QStringList started;

protected:
    // Overridden so that a batch start only records, with the word all in place of an ID, instead
    // of running.
    void run_detection(int command_num, const nlohmann::ordered_json &command_vrg) override
    {
        record("all", command_num, command_vrg);
    }
    // Records a single-device start under the device's own ID.
    void run_a_dev(const QString &id, int command_num, const nlohmann::ordered_json &command_vrg) override
    {
        record(id, command_num, command_vrg);
    }

private:
    void record(const QString &who, int command_num, const nlohmann::ordered_json &command_vrg)
    {
        // The arguments are dumped as compact JSON, e.g. all 5
        // {"command_vrg":{"pulse":"on","pulseWidth":500}}, the form the expected strings in the
        // data tables use.
        started << QStringLiteral("%1 %2 %3").arg(who).arg(command_num).arg(QString::fromStdString(command_vrg.dump()));
    }
};



// How a test answers an inching dialog. A null text leaves its field as it
// opened; an empty one empties it.
struct InchingInput
{
    QString minutes;
    QString seconds;
    const char *mode = nullptr; // "rb01", "rb02" or nullptr to keep
    const char *half = nullptr; // "rb11", "rb12" or nullptr to keep
    // False presses Cancel instead of Ok, so nothing should be started.
    bool accept = true;
};

// What one inching flow did.
struct InchingRun
{
    // How many dialogs the watcher saw during the flow. checkRun wants exactly one.
    int dialogs = 0;
    QString opened; // as WidgetProbe::inchingShown()
    // True when the dialog had no parent widget at the moment it showed.
    bool parentless = false;
    bool outlived = false; // the dialog still existed after the flow
    QList<ShownBox> boxes;
};

} // namespace

// Registers InchingInput with Qt's meta-type system, which addColumn and QFETCH need for a custom
// type.
Q_DECLARE_METATYPE(InchingInput)

class InchingWifiTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void batchInching_data();
    void batchInching();
    void singleInching_data();
    void singleInching();
    void singleInchingKeepsWhatItReadAtTheClick();
    void wifi_data();
    void wifi();
    void emptySelectionIsRefused_data();
    void emptySelectionIsRefused();
    void wifiDialogStartsAfreshEachTime();

private:
    // Feeds a discovery event text straight into the window's handler, with no engine involved.
    void apply(const QString &event);
    int rowOf(const QString &id) const { return WidgetProbe::rowOf(table, id); }
    void select(const QString &id);
    InchingRun runInching(const std::function<void()> &start, const InchingInput &input);
    static void checkRun(const InchingRun &run, const QString &opens, bool errorBox);

    // Owned here: created in init and deleted in cleanup, so each test function and each data row
    // gets a fresh window.
    StarterRecordingWindow *window = nullptr;
    // Borrowed from the window and destroyed with it.
    QTableWidget *table = nullptr;
};

void InchingWifiTest::init()
{
    // The window gets a FakeEngine, so devices appear only through apply().
    window = new StarterRecordingWindow(std::make_unique<FakeEngine>());
    table = window->findChild<QTableWidget *>("tableWidget");
    QVERIFY(table);
    apply(update(deviceA));
    apply(update(deviceB, "on", 2500));
}

void InchingWifiTest::cleanup()
{
    delete window;
}

void InchingWifiTest::apply(const QString &event)
{
    window->thread_deal_mDNS_new(event);
}


void InchingWifiTest::select(const QString &id)
{
    // Rows can appear only after the event loop runs, so QTRY_VERIFY spins the loop until the
    // device has a row.
    QTRY_VERIFY(rowOf(id) >= 0);
    // Column 0 is a plain selection click. Column 7 opens the single-device inching dialog
    // instead.
    emit table->cellClicked(rowOf(id), 0);
}

// Runs `start`, answering the inching dialog that it opens with `input`.
InchingRun InchingWifiTest::runInching(const std::function<void()> &start, const InchingInput &input)
{
    InchingRun run;
    // QPointer turns null when the dialog is deleted, which is how outlived tells whether the flow
    // destroyed it.
    QPointer<SetTimeDialog> seen;
    // Answers each modal as it shows. A modal that is not a SetTimeDialog, such as the error box,
    // is left alone here and read afterwards from watcher.boxes.
    ModalWatcher watcher([&](QWidget *modal) {
        seen = qobject_cast<SetTimeDialog *>(modal);
        if (!seen)
            return;
        // Read before any field is changed, so opened reports the values the dialog started with.
        run.opened = WidgetProbe::inchingShown(seen);
        run.parentless = !seen->parentWidget();
        if (!input.minutes.isNull())
            seen->minute->setText(input.minutes);
        if (!input.seconds.isNull())
            seen->second->setText(input.seconds);
        // The mode is clicked before the half-second choice. A null pointer leaves that group as
        // it opened.
        for (const char *button : {input.mode, input.half}) {
            if (button)
                seen->findChild<QRadioButton *>(button)->click();
        }
        WidgetProbe::press(seen, input.accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
    });
    // start() returns only after the dialog's modal loop has ended, so by then the whole flow,
    // including any error box, is over.
    start();
    run.dialogs = watcher.dialogsSeen;
    run.outlived = !seen.isNull();
    run.boxes = watcher.boxes;
    return run;
}

void InchingWifiTest::checkRun(const InchingRun &run, const QString &opens, bool errorBox)
{
    // Every inching flow must open exactly one parentless dialog and delete it before returning,
    // whether the input was accepted, refused or cancelled.
    QCOMPARE(run.dialogs, 1);
    QCOMPARE(run.opened, opens);
    QVERIFY(run.parentless);
    QVERIFY(!run.outlived);
    // A refused time gives one critical box with Ok. A valid or cancelled one gives none.
    QCOMPARE(run.boxes.size(), errorBox ? 1 : 0);
    if (errorBox) {
        QCOMPARE(run.boxes[0].title, QString("set time fail"));
        QCOMPARE(run.boxes[0].text, QString("input time error!"));
        QCOMPARE(run.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(run.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
}

void InchingWifiTest::batchInching_data()
{
    QTest::addColumn<InchingInput>("input");
    QTest::addColumn<QString>("started"); // empty: nothing
    QTest::addColumn<bool>("errorBox");

    // Every batch run starts command 5 for all devices. The dialog opens as 59 59 +0.5s ON, so the
    // defaults give (59 × 60 + 59) × 1000 + 500 = 3599500 ms.
    const QString sent = "all 5 {\"command_vrg\":{\"pulse\":\"%1\",\"pulseWidth\":%2}}";
    QTest::newRow("defaults") << InchingInput{} << sent.arg("on").arg(3599500) << false;
    // Cancel starts nothing and shows no box, even with values typed in.
    QTest::newRow("cancel") << InchingInput{"1", "1", "rb02", "rb12", false} << QString() << false;
    // 0 min 0 s keeps the opened +0.5 s, so the width is 500 ms.
    QTest::newRow("smallest") << InchingInput{"0", "0", nullptr, nullptr} << sent.arg("on").arg(500) << false;
    QTest::newRow("seconds only") << InchingInput{"0", "3599"} << sent.arg("on").arg(3599500) << false;
    // rb12 drops the half second. With it, both 60 min 0 s and 0 min 0 s are refused with an error
    // box.
    QTest::newRow("an hour") << InchingInput{"60", "0", nullptr, "rb12"} << QString() << true;
    QTest::newRow("zero") << InchingInput{"0", "0", nullptr, "rb12"} << QString() << true;
    // An empty field or a decimal minute is refused.
    QTest::newRow("empty field") << InchingInput{"", "5"} << QString() << true;
    QTest::newRow("decimal point") << InchingInput{"1.5", "5"} << QString() << true;
    // With rb02 the batch sends off with 500 ms whatever the fields hold, whether letters or a
    // valid time.
    QTest::newRow("off ignores letters") << InchingInput{"ab", "cd", "rb02"} << sent.arg("off").arg(500) << false;
    QTest::newRow("off ignores a valid time") << InchingInput{"1", "0", "rb02", "rb12"} << sent.arg("off").arg(500)
                                              << false;
}

void InchingWifiTest::batchInching()
{
    QFETCH(InchingInput, input);
    QFETCH(QString, started);
    QFETCH(bool, errorBox);

    // deviceB is selected with inching on at 2500 ms, yet the batch dialog opens with 59 59 +0.5s
    // ON. So the batch dialog does not show the selected device's values.
    select(deviceB);
    const InchingRun run = runInching([&] { window->findChild<QPushButton *>("pB_SET_POINT")->click(); }, input);

    checkRun(run, "59 59 +0.5s ON", errorBox);
    // An empty expectation means an empty list, not a list holding one empty string.
    QCOMPARE(window->started, started.isEmpty() ? QStringList() : QStringList(started));
}

void InchingWifiTest::singleInching_data()
{
    QTest::addColumn<QString>("pulse");
    QTest::addColumn<qint64>("pulseWidth");
    QTest::addColumn<QString>("opens");
    QTest::addColumn<InchingInput>("input");
    QTest::addColumn<QString>("started"); // empty: nothing
    QTest::addColumn<bool>("errorBox");

    // Single runs name deviceA and use command 5. The opened text follows the stored width: 2500
    // ms shows as 0 2 +0.5s, and 61000 ms as 1 1 +0s.
    const QString sent = deviceA + " 5 {\"command_vrg\":{\"pulse\":\"%1\",\"pulseWidth\":%2}}";
    QTest::newRow("2500 on, unchanged") << "on" << qint64(2500) << "0 2 +0.5s ON" << InchingInput{}
                                        << sent.arg("on").arg(2500) << false;
    QTest::newRow("61000 off, unchanged") << "off" << qint64(61000) << "1 1 +0s OFF" << InchingInput{}
                                          << sent.arg("off").arg(61000) << false;
    // 1234 ms shows as 1 s with no half second. Accepting it unchanged therefore sends 1000, and
    // the 234 ms are lost.
    QTest::newRow("1234 sends 1000") << "on" << qint64(1234) << "0 1 +0s ON" << InchingInput{}
                                     << sent.arg("on").arg(1000) << false;
    // 2 min 30 s plus the opened half second gives 150 × 1000 + 500 = 150500 ms, and rb01 turns
    // inching on.
    QTest::newRow("off to on") << "off" << qint64(500) << "0 0 +0.5s OFF" << InchingInput{"2", "30", "rb01"}
                               << sent.arg("on").arg(150500) << false;
    // Unlike the batch, turning off here sends the typed time: 9 s with rb12 is 9000 ms.
    QTest::newRow("on to off with a time") << "on" << qint64(500) << "0 0 +0.5s ON"
                                           << InchingInput{"0", "9", "rb02", "rb12"} << sent.arg("off").arg(9000)
                                           << false;
    // Off does not skip the check in a single run. An empty minute field, or a stored width of 0
    // accepted unchanged, gives the error box and no start.
    QTest::newRow("off with an empty field") << "off" << qint64(2500) << "0 2 +0.5s OFF"
                                             << InchingInput{QString(""), QString()} << QString() << true;
    QTest::newRow("off, stored 0") << "off" << qint64(0) << "0 0 +0s OFF" << InchingInput{} << QString() << true;
    QTest::newRow("cancel") << "on" << qint64(2500) << "0 2 +0.5s ON" << InchingInput{"1", "1", "rb02", "rb12", false}
                            << QString() << false;
}

void InchingWifiTest::singleInching()
{
    QFETCH(QString, pulse);
    QFETCH(qint64, pulseWidth);
    QFETCH(QString, opens);
    QFETCH(InchingInput, input);
    QFETCH(QString, started);
    QFETCH(bool, errorBox);

    // Re-applying the update sets deviceA's stored inching before the click reads it.
    apply(update(deviceA, pulse, pulseWidth));
    QTRY_VERIFY(rowOf(deviceA) >= 0);
    const InchingRun run = runInching([&] { emit table->cellClicked(rowOf(deviceA), 7); }, input);

    checkRun(run, opens, errorBox);
    QCOMPARE(window->started, started.isEmpty() ? QStringList() : QStringList(started));
}

// Device events go on while the dialog is open: it keeps the values of the
// click, and a device that left still gets its command handed on.
void InchingWifiTest::singleInchingKeepsWhatItReadAtTheClick()
{
    QTRY_VERIFY(rowOf(deviceB) >= 0);
    QString opened;
    QString whileOpen;
    ModalWatcher watcher([&](QWidget *modal) {
        auto *dialog = qobject_cast<SetTimeDialog *>(modal);
        opened = WidgetProbe::inchingShown(dialog);
        // An update arrives while the dialog is open, setting deviceB off at 61000 ms.
        apply(update(deviceB, "off", 61000));
        // qWait runs the event loop so the update is handled before the dialog is read again.
        QTest::qWait(100);
        whileOpen = WidgetProbe::inchingShown(dialog);
        // The device is removed before Ok is pressed, to show that the command is still handed on
        // with the values read at the click.
        apply(DeviceEvent::removalText(deviceB));
        WidgetProbe::press(dialog, QDialogButtonBox::Ok);
    });
    emit table->cellClicked(rowOf(deviceB), 7);

    QCOMPARE(opened, QString("0 2 +0.5s ON"));
    QCOMPARE(whileOpen, opened);
    // QTRY waits for the removal to take the row away.
    QTRY_COMPARE(rowOf(deviceB), -1);
    // On with 2500 ms are the values from init(), not those of the later update.
    QCOMPARE(window->started, QStringList(deviceB + " 5 {\"command_vrg\":{\"pulse\":\"on\",\"pulseWidth\":2500}}"));
}

void InchingWifiTest::wifi_data()
{
    QTest::addColumn<QString>("ssid"); // null: leave the field as it opened
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("started");

    // An untouched dialog opens with SSID in the name field and an empty password, and these are
    // sent as command 6 to all devices.
    QTest::newRow("untouched") << QString() << QString() << true
                               << "all 6 {\"command_vrg\":{\"SSID\":\"SSID\",\"password\":\"\"}}";
    // Leading and trailing blanks, non-ASCII letters, quotes and backslashes reach the starter
    // unchanged. Only the JSON dump escapes the quotes and backslashes.
    QTest::newRow("as typed") << QString::fromUtf8(" Café 家 \"x\\ ") << QString(" p@ss \"w\\rd/ ") << true
                              << QString::fromUtf8("all 6 {\"command_vrg\":{\"SSID\":\" Café 家 \\\"x\\\\ \","
                                                   "\"password\":\" p@ss \\\"w\\\\rd/ \"}}");
    QTest::newRow("empty") << QString("") << QString("") << true
                           << "all 6 {\"command_vrg\":{\"SSID\":\"\",\"password\":\"\"}}";
    QTest::newRow("cancel") << QString("home") << QString("secret") << false << QString();
}

void InchingWifiTest::wifi()
{
    QFETCH(QString, ssid);
    QFETCH(QString, password);
    QFETCH(bool, accept);
    QFETCH(QString, started);

    // A device is selected first, since without a selection the button only shows a box.
    select(deviceA);
    QPointer<WIFIDialog> seen;
    ModalWatcher watcher([&](QWidget *modal) {
        seen = qobject_cast<WIFIDialog *>(modal);
        QVERIFY(seen);
        QVERIFY(!seen->parentWidget());
        if (!ssid.isNull())
            seen->findChild<QLineEdit *>("SSIDName")->setText(ssid);
        if (!password.isNull())
            seen->findChild<QLineEdit *>("WIFIpassword")->setText(password);
        WidgetProbe::press(seen, accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
    });
    window->findChild<QPushButton *>("MODIFY_SSID_PASSWORD")->click();

    QCOMPARE(watcher.dialogsSeen, 1);
    // A Wi-Fi change shows no message box, whether accepted or cancelled.
    QVERIFY(watcher.boxes.isEmpty());
    QVERIFY(!seen); // destroyed with its flow
    QCOMPARE(window->started, started.isEmpty() ? QStringList() : QStringList(started));
}

// Without a selection no dialog opens; the two titles differ by a blank.
void InchingWifiTest::emptySelectionIsRefused_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("title");
    QTest::newRow("inching") << "pB_SET_POINT" << "Sending failed ";
    QTest::newRow("Wi-Fi") << "MODIFY_SSID_PASSWORD" << "Sending failed";
}

void InchingWifiTest::emptySelectionIsRefused()
{
    QFETCH(QString, button);
    QFETCH(QString, title);

    // A watcher with no callback only counts dialogs and records boxes. Nothing has been selected
    // since init.
    ModalWatcher watcher;
    window->findChild<QPushButton *>(button)->click();

    QCOMPARE(watcher.dialogsSeen, 0);
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].title, title);
    // The expected text ends in a full-width exclamation mark, not an ASCII one.
    QCOMPARE(watcher.boxes[0].text, QString("No device selected yet！"));
    QCOMPARE(watcher.boxes[0].icon, QMessageBox::Information);
    QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Yes));
    QCOMPARE(watcher.boxes[0].defaultButton, QMessageBox::Yes);
    QVERIFY(window->started.isEmpty());
}

void InchingWifiTest::wifiDialogStartsAfreshEachTime()
{
    select(deviceA);
    QStringList opened;
    ModalWatcher watcher([&](QWidget *modal) {
        auto *ssid = modal->findChild<QLineEdit *>("SSIDName");
        auto *password = modal->findChild<QLineEdit *>("WIFIpassword");
        // Records each dialog's opening texts as name/password before typing new ones.
        opened << ssid->text() + "/" + password->text();
        ssid->setText("home");
        password->setText("secret");
        WidgetProbe::press(qobject_cast<QDialog *>(modal), QDialogButtonBox::Ok);
    });
    auto *button = window->findChild<QPushButton *>("MODIFY_SSID_PASSWORD");
    button->click();
    button->click();

    // The second dialog opens again with SSID and an empty password, so the home and secret typed
    // into the first were not kept.
    QCOMPARE(opened, QStringList({"SSID/", "SSID/"}));
    // Each of the two accepted dialogs starts one command.
    QCOMPARE(window->started.size(), 2);
}

QTEST_MAIN(InchingWifiTest)
#include "tst_inching_wifi.moc"
