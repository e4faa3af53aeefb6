// Commands from the window: the buttons and command cells start workers,
// one run at a time, and a batch run ends with the result dialog.
#include "deviceevent.h"
#include "fakeengine.h"
#include "httptestserver.h"
#include "mainwindow.h"
#include "modalwatcher.h"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using Behaviour = HttpTestServer::Behaviour;
using Answer = HttpTestServer::Answer;

namespace {

// A device at 127.0.0.1:port, relay off.
QString deviceAt(const QString &id, quint16 port)
{
    // Parsed as the data1 member of a tesk_plug update event.
    const QByteArray data1 = R"({"switch":"off","startup":"on","pulse":"off","pulseWidth":500,"rssi":-60})";
    // Yields event text that addDevice feeds to thread_deal_mDNS_new as if it came from discovery.
    return DeviceEvent::updateText(id, "127.0.0.1", port, {{"type", "tesk_plug"}, {"data1", data1}});
}

quint16 closedPort()
{
    // Destroyed on return, so the returned port has no listener and a device placed there gets
    // "error|1".
    HttpTestServer server;
    return server.port();
}

// The result dialog as the user reads it: "ID|status|result" per row, the
// result labels spanning two rows.
struct ShownResults
{
    // Window title of the dialog.
    QString title;
    bool applicationModal = false;
    bool topLevel = false;
    // One "ID|status|result" string per grid row, top to bottom.
    QStringList rows;
};

ShownResults readResults(QWidget *widget)
{
    ShownResults shown;
    shown.title = widget->windowTitle();
    shown.applicationModal = widget->windowModality() == Qt::ApplicationModal;
    shown.topLevel = widget->parentWidget() == nullptr;
    const auto *grid = widget->findChild<QGridLayout *>();
    // A QMap keeps grid rows in ascending row order. Cells within a row keep the layout's item
    // order.
    QMap<int, QStringList> rows;
    for (int i = 0; grid && i < grid->count(); ++i) {
        int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
        const auto *label = qobject_cast<QLabel *>(grid->itemAt(i)->widget());
        // Result cells (column 2) must span two rows and every other cell one. Anything that is
        // not a label, or spans otherwise, reads "<bad cell>", so a layout change fails the row
        // comparison.
        const bool spanAsDrawn = (column == 2 ? rowSpan == 2 : rowSpan == 1) && columnSpan == 1;
        rows[row].append(label && spanAsDrawn ? label->text() : QStringLiteral("<bad cell>"));
    }
    for (const QStringList &row : rows)
        shown.rows << row.join('|');
    return shown;
}

} // namespace

class CommandsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void emptySelectionIsRefused();
    void buttonsSendTheirCommandToTheSelection_data();
    void buttonsSendTheirCommandToTheSelection();
    void resultDialogListsTheSelectionInOrder();
    void secondCommandIsRefusedWhileOneRuns();
    void singleDeviceRunShowsNoDialog();
    void selectionOfDepartedDevicesGivesAnEmptyDialog();
    void manyRunsOneAfterAnother();

private:
    void addDevice(const QString &id, quint16 port);
    void select(const QString &id);
    void press(const char *button);
    // Every dialog the watcher saw, in the order shown.
    QList<ShownResults> results;

    QTemporaryDir dir;
    QString previousDir;
    HttpTestServer *server = nullptr;
    MainWindow *window = nullptr;
    QTableWidget *table = nullptr;
    // Created in init and deleted in cleanup, so each test function starts with a fresh window,
    // server and watcher.
    ModalWatcher *watcher = nullptr;
};

void CommandsTest::init()
{
    QVERIFY(dir.isValid());
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    server = new HttpTestServer;
    window = new MainWindow(std::make_unique<FakeEngine>());
    table = window->findChild<QTableWidget *>("tableWidget");
    results.clear();
    // Each dialog is recorded and, if it is a QDialog, accepted, so its modal loop returns and the
    // test goes on.
    watcher = new ModalWatcher([this](QWidget *dialog) {
        results << readResults(dialog);
        if (auto *box = qobject_cast<QDialog *>(dialog))
            box->accept();
    });
}

void CommandsTest::cleanup()
{
    delete watcher;
    // The server is deleted after the window, so a worker that the window still waits for can
    // reach it.
    delete window; // waits for a worker still running
    delete server;
    // The temporary directory is shared by all test functions, so the log is removed for the next
    // test's absence check.
    QFile::remove("log.txt");
    QDir::setCurrent(previousDir);
}

void CommandsTest::addDevice(const QString &id, quint16 port)
{
    const int rows = table->rowCount();
    // The event may be handled asynchronously, so QTRY polls, spinning the event loop, until the
    // new row appears.
    window->thread_deal_mDNS_new(deviceAt(id, port));
    QTRY_COMPARE(table->rowCount(), rows + 1);
}

void CommandsTest::select(const QString &id)
{
    // Clicks column 0 of each row with this id. The order of calls sets the order of the
    // selection, as resultDialogListsTheSelectionInOrder shows.
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->text() == id)
            emit table->cellClicked(row, 0);
    }
}

void CommandsTest::press(const char *button)
{
    auto *pushButton = window->findChild<QPushButton *>(button);
    // A failed check here is recorded, but it returns only from this helper.
    QVERIFY(pushButton);
    pushButton->click();
}

void CommandsTest::emptySelectionIsRefused()
{
    addDevice("aaaaaaaaaa", server->port());
    press("pB_ON");
    QCOMPARE(watcher->boxes.size(), 1);
    const ShownBox &box = watcher->boxes[0];
    QCOMPARE(box.title, QString("Sending failed"));
    QCOMPARE(box.text, QString("No device selected yet！"));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Yes));
    QCOMPARE(box.defaultButton, QMessageBox::Yes);
    // Gives a wrongly started worker time to post before checking that nothing arrived.
    QTest::qWait(200);
    QVERIFY(server->requests.isEmpty());
    QCOMPARE(watcher->dialogsSeen, 0);
    QVERIFY(!QFile::exists("log.txt"));
}

void CommandsTest::buttonsSendTheirCommandToTheSelection_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("request");
    // Expected text is "PATH BODY", without the method.
    QTest::newRow("ON") << "pB_ON" << R"(/zeroconf/switch {"deviceid": "aaaaaaaaaa", "data": {"switch": "on"}})";
    QTest::newRow("OFF") << "pB_OFF" << R"(/zeroconf/switch {"deviceid": "aaaaaaaaaa", "data": {"switch": "off"}})";
    QTest::newRow("KEEP") << "pB_UP_KEEP" << R"(/zeroconf/startup {"deviceid": "aaaaaaaaaa", "data": {"startup": "stay"}})";
    QTest::newRow("UP ON") << "pB_UP_ON" << R"(/zeroconf/startup {"deviceid": "aaaaaaaaaa", "data": {"startup": "on"}})";
    QTest::newRow("UP OFF") << "pB_UP_OFF" << R"(/zeroconf/startup {"deviceid": "aaaaaaaaaa", "data": {"startup": "off"}})";
    QTest::newRow("Signal") << "pB_signal" << R"(/zeroconf/signal_strength {"deviceid": "aaaaaaaaaa", "data": {}})";
    QTest::newRow("Info") << "pB_info" << R"(/zeroconf/info {"deviceid": "aaaaaaaaaa", "data": {}})";
}

void CommandsTest::buttonsSendTheirCommandToTheSelection()
{
    QFETCH(QString, button);
    QFETCH(QString, request);
    addDevice("aaaaaaaaaa", server->port());
    addDevice("bbbbbbbbbb", server->port());
    select("aaaaaaaaaa");
    press(qPrintable(button));
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
    QCOMPARE(server->requests.size(), 1);
    QCOMPARE(QString::fromLatin1(server->requests[0].path + ' ' + server->requests[0].body), request);
    // Only the selected device a is sent to, and its dialog has one row.
    QCOMPARE(results[0].rows, QStringList({R"(aaaaaaaaaa|succeed|{"error": 0})"}));
}

void CommandsTest::resultDialogListsTheSelectionInOrder()
{
    // Replies are chosen by the id in the body: b gets error 1 with markup text, d gets no error
    // member, and the rest get the default.
    server->answer = [](const ReceivedRequest &request) {
        if (request.body.contains("bbbbbbbbbb"))
            return Answer{Behaviour::Reply, R"({"error":1,"note":"<b>busy</b>"})", 200, {}};
        if (request.body.contains("dddddddddd"))
            return Answer{Behaviour::Reply, R"({"seq":2})", 200, {}};
        return Answer{};
    };
    addDevice("aaaaaaaaaa", server->port());
    addDevice("bbbbbbbbbb", server->port());
    addDevice("cccccccccc", closedPort());
    addDevice("dddddddddd", server->port());
    // The selection order differs from table order; the dialog follows the selection.
    for (const char *id : {"cccccccccc", "aaaaaaaaaa", "dddddddddd", "bbbbbbbbbb"})
        select(id);
    press("pB_OFF");
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
    QCOMPARE(results[0].title, QString("result"));
    QVERIFY(results[0].applicationModal);
    QVERIFY(results[0].topLevel);
    // "succeed" appears only for error 0. A missing error member counts as "error", the markup is
    // shown as plain text, and the closed port gives "1".
    QCOMPARE(results[0].rows, QStringList({"cccccccccc|error|1",
                                           R"(aaaaaaaaaa|succeed|{"error": 0})",
                                           R"(dddddddddd|error|{"seq": 2})",
                                           R"(bbbbbbbbbb|error|{"error": 1, "note": "<b>busy</b>"})"}));
    QVERIFY(watcher->boxes.isEmpty());
}

void CommandsTest::secondCommandIsRefusedWhileOneRuns()
{
    // The first device keeps the run in flight for the whole time-out; the
    // second leaves before its turn comes.
    server->answer = [](const ReceivedRequest &) { return Answer{Behaviour::Silent, {}, 200, {}}; };
    addDevice("aaaaaaaaaa", server->port());
    addDevice("bbbbbbbbbb", server->port());
    select("aaaaaaaaaa");
    select("bbbbbbbbbb");
    press("pB_ON");
    // b is removed only after a's request is in flight.
    QTRY_COMPARE(server->requests.size(), 1);
    window->thread_deal_mDNS_new(DeviceEvent::removalText("bbbbbbbbbb"));

    press("pB_OFF");
    // A command cell of row 0 is refused just like a button, so exactly two boxes appear.
    emit table->cellClicked(0, 3);
    QCOMPARE(watcher->boxes.size(), 2);
    for (const ShownBox &box : watcher->boxes) {
        QCOMPARE(box.title, QString("error"));
        QCOMPARE(box.text, QString("There is data being sent, please do not operate frequently！"));
        QCOMPARE(box.defaultButton, QMessageBox::Yes);
    }
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
    // a's time-out gives "error|1", the departed b gives no row, and no second request is ever
    // posted.
    QCOMPARE(results[0].rows, QStringList({"aaaaaaaaaa|error|1"}));
    QCOMPARE(server->requests.size(), 1);
}

void CommandsTest::singleDeviceRunShowsNoDialog()
{
    addDevice("aaaaaaaaaa", server->port());
    addDevice("bbbbbbbbbb", server->port());
    // Clicking a command cell runs that command on that row's device alone.
    emit table->cellClicked(1, 6); // Power-on-state-KEEP of b
    QTRY_COMPARE(server->requests.size(), 1);
    QCOMPARE(server->requests[0].body, QByteArray(R"({"deviceid": "bbbbbbbbbb", "data": {"startup": "stay"}})"));

    QTRY_COMPARE(window->thread_number, 0);
    QTest::qWait(100);
    QCOMPARE(watcher->dialogsSeen, 0);
    // A single-device run leaves no results behind and shows no dialog.
    QVERIFY(window->send_result.isEmpty());

    // The next command runs, and its dialog shows none of the single run's
    // results.
    select("aaaaaaaaaa");
    press("pB_info");
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 5000);
    QCOMPARE(results[0].rows, QStringList({R"(aaaaaaaaaa|succeed|{"error": 0})"}));
    QVERIFY(watcher->boxes.isEmpty());
}

void CommandsTest::selectionOfDepartedDevicesGivesAnEmptyDialog()
{
    // The selection names a device that is not in the table.
    window->select_name = QStringList{"gonegonego"}; // selected, then it left
    press("pB_signal");
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 5000);
    QCOMPARE(results[0].title, QString("result"));
    // A dialog is still shown, with no rows and no request sent.
    QVERIFY(results[0].rows.isEmpty());
    QVERIFY(server->requests.isEmpty());
    QVERIFY(watcher->boxes.isEmpty());
}

// Every run's worker is kept until its thread ends and then freed; the
// sanitizer build sees any leak or use after free.
void CommandsTest::manyRunsOneAfterAnother()
{
    addDevice("aaaaaaaaaa", server->port());
    select("aaaaaaaaaa");
    for (int run = 1; run <= 20; ++run) {
        // Alternates ON and OFF, waiting for each dialog before the next press, because a press
        // while a run is active is refused.
        press(run % 2 ? "pB_ON" : "pB_OFF");
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), run, 5000);
    }
    QCOMPARE(server->requests.size(), 20);
    QVERIFY(watcher->boxes.isEmpty());
    // Ended workers are removed, so the list drains once the last thread finishes.
    QTRY_VERIFY(window->workers.empty());
}

QTEST_MAIN(CommandsTest)
#include "tst_commands.moc"
