/*
 * Shows the discovered devices in a table and starts command workers for them. Discovery texts
 * from the browser thread are applied through tracker. mDNS_info_sta holds each device's status
 * and UI_sub_info holds its table row and line. A throttled render brings the cells in line with
 * both maps and skips lines whose cached RenderedRow is unchanged. Table clicks and buttons start
 * a single ThreadForQT at a time, and its result messages collect in send_result until END, when a
 * result dialog may show them.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "commandresultmessage.h"
#include "devicecommand.h"
#include "displaytext.h"
#include "inchingduration.h"
#include "mdns_browserthread.h"
#include "messagebox.h"
#include "resultdialog.h"
#include "settimedialog.h"
#include "rootdialog.h"
#include "threadforqt.h"
#include "teskversion.h"
#include "wifidialog.h"

#include <QCloseEvent>
#include <QColor>
#include <QHeaderView>
#include <QInputDialog>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace {

// One column for each cell that draw_row fills, indices 0 to 8.
constexpr int columnCount = 9;
// Renders are at least this far apart; schedule_render folds the events in between into one
// render.
constexpr int renderIntervalMs = 50;

const QColor selectedColor(0, 0, 255);
const QColor unselectedColor(255, 255, 255);
const QColor relayOnColor(255, 0, 255);
const QColor relayOffColor(0, 255, 255);
const QColor startupColor(0, 128, 0);

const QString noSelectionText = QStringLiteral("No device selected yet！");

// Runs an inching dialog to its end and destroys it. Gives the arguments for
// the inching command, or nothing when the user cancelled or the duration
// was refused. The batch flow sends "Inching OFF" with 500 without reading
// the fields (`offReadsFields` false); the single-device flow validates them
// in both modes.
std::optional<nlohmann::ordered_json> askInching(QWidget *window, std::unique_ptr<SetTimeDialog> dialog,
                                                 bool offReadsFields)
{
    if (dialog->exec() != QDialog::Accepted)
        return std::nullopt;
    // Batch Inching OFF does not read the fields at all, so a zero duration is not refused there.
    if (!dialog->set_sta && !offReadsFields)
        return DeviceCommand::inchingArguments(false, InchingDuration::offWidth);
    const int total = dialog->all_time();
    // A zero total is refused with a message box; any other total goes out as the pulse width.
    if (total == 0) {
        MessageBox::critical(window, QStringLiteral("set time fail"), QStringLiteral("input time error!"));
        return std::nullopt;
    }
    return DeviceCommand::inchingArguments(dialog->set_sta, total);
}

} // namespace

MainWindow::MainWindow(std::unique_ptr<MdnsEngine> engine)
    : QMainWindow(nullptr), ui(std::make_unique<Ui::MainWindow>())
{
    ui->setupUi(this);

    // Single-shot: schedule_render arms it with the remaining wait, and every call to
    // add_line_item stops it.
    renderTimer.setSingleShot(true);
    connect(&renderTimer, &QTimer::timeout, this, &MainWindow::add_line_item);

    BrowserThread = std::make_unique<mDNS_BrowserThread>(std::move(engine));
    connect(BrowserThread.get(), &mDNS_BrowserThread::get_sub_new, this, &MainWindow::thread_deal_mDNS_new);
    connect(BrowserThread.get(), &mDNS_BrowserThread::discovery_status, this,
            &MainWindow::show_discovery_status);
    // Started before the first render, which draws the still-empty table.
    BrowserThread->start();

    add_line_item();
    connect(ui->tableWidget, &QTableWidget::cellClicked, this, &MainWindow::table_check);
    show();
    setWindowTitle(QStringLiteral("TESK tool(v" TESK_VERSION ")"));

    connect(ui->pB_ON, &QPushButton::clicked, this, &MainWindow::set_ON);
    connect(ui->pB_OFF, &QPushButton::clicked, this, &MainWindow::set_OFF);
    connect(ui->pB_UP_ON, &QPushButton::clicked, this, &MainWindow::set_power_up_ON);
    connect(ui->pB_UP_KEEP, &QPushButton::clicked, this, &MainWindow::set_power_up_KEEP);
    connect(ui->pB_UP_OFF, &QPushButton::clicked, this, &MainWindow::set_power_up_OFF);
    connect(ui->pB_SET_POINT, &QPushButton::clicked, this, &MainWindow::set_POINT);
    connect(ui->MODIFY_SSID_PASSWORD, &QPushButton::clicked, this, &MainWindow::set_wifi);
    connect(ui->pB_all, &QPushButton::clicked, this, &MainWindow::check_all);
    connect(ui->pB_inverse, &QPushButton::clicked, this, &MainWindow::check_not);
    connect(ui->pB_cancel, &QPushButton::clicked, this, &MainWindow::out_check);
    connect(ui->pB_info, &QPushButton::clicked, this, &MainWindow::get_info);
    connect(ui->pB_signal, &QPushButton::clicked, this, &MainWindow::get_signal);
    connect(ui->ROOT, &QPushButton::clicked, this, &MainWindow::set_root);
}

// The program ends in closeEvent; this runs only when a test drops a window.
MainWindow::~MainWindow()
{
    // wait returns only once the browser's run has ended, which the interruption request asks for.
    BrowserThread->requestInterruption();
    BrowserThread->wait();
}

void MainWindow::thread_deal_mDNS_new(const QString &text)
{
    // Each text is one discovery event; tracker decides whether it is ignored, is a departure, or
    // is something to show.
    const DeviceTracker::Applied applied = tracker.apply(text);
    switch (applied.outcome) {
    case DeviceTracker::Outcome::Ignored:
        return;
    case DeviceTracker::Outcome::Went:
        UI_sub_info.erase(applied.id);
        // A departed device must not stay selected unseen: on its return it
        // shows unselected and would otherwise still get every batch command.
        select_name.removeAll(applied.id);
        // flash_name_id_to_ui needs every ID in mDNS_info_sta to have a row, so the departed ID
        // must be gone from the status map by now.
        flash_name_id_to_ui();
        return;
    default:
        // Arrivals and changes alike: any missing row is added, and the scheduled render also
        // picks up changed status.
        new_sub_to_ui();
    }
}

void MainWindow::new_sub_to_ui()
{
    // Every row belongs to a listed device, so equal counts mean that every
    // listed device has its row.
    for (auto it = mDNS_info_sta.begin();
         it != mDNS_info_sta.end() && UI_sub_info.size() < mDNS_info_sta.size(); ++it) {
        const QString &id = it->first;
        // A new device takes the next free line, so lines follow arrival order until a departure
        // renumbers them.
        if (!UI_sub_info.contains(id))
            UI_sub_info.insert_or_assign(id, TableRow{id, sub_total++, false});
    }
    schedule_render();
}

// Lines become positions in the status map's iteration order, from 0 upward with no gaps, and
// sub_total becomes the next free line.
void MainWindow::flash_name_id_to_ui()
{
    int line = 0;
    for (const auto &[id, status] : mDNS_info_sta) {
        Q_UNUSED(status)
        UI_sub_info.find(id)->line_num = line++;
    }
    sub_total = line;
    schedule_render();
}

void MainWindow::schedule_render()
{
    // A timer that is already armed covers this request; further events before it fires add
    // nothing.
    if (renderTimer.isActive())
        return;
    // For example, 20 ms after the last render the wait is 30 ms; 80 ms after, it is negative and
    // clamped to 0. Before any render the timer is invalid and the wait is 0.
    const qint64 wait = sinceRender.isValid() ? renderIntervalMs - sinceRender.elapsed() : 0;
    renderTimer.start(static_cast<int>(std::max<qint64>(0, wait)));
}

// Brings every cell to the text and background that the maps give. Cells
// are updated in place; a cell whose colour rule gives none has no
// background data at all, exactly like a new item.
void MainWindow::add_line_item()
{
    // A direct call counts as the render that a pending timer would have done, and it restarts the
    // interval.
    renderTimer.stop();
    sinceRender.start();

    QTableWidget *table = ui->tableWidget;
    // Line numbers in UI_sub_info must run from 0 to one less than its size, because they index
    // rendered_rows below.
    table->setRowCount(UI_sub_info.size());
    table->setColumnCount(columnCount);
    // The table never keeps a selection, and clearing it only when there is one spares a quiet
    // render that work.
    if (table->selectionModel()->hasSelection())
        table->clearSelection();
    // Shrinking drops the cache for lines that no longer exist.
    rendered_rows.resize(UI_sub_info.size());

    for (const auto &[id, row] : UI_sub_info) {
        // Every row's ID must still be listed in mDNS_info_sta.
        const DeviceStatus &status = *mDNS_info_sta.find(id);
        RenderedRow wanted{true, id, row.usr_name, row.select_state, status.switch_on, status.startup, status.rssi};
        RenderedRow &shown = rendered_rows[row.line_num];
        // Unchanged lines are skipped, so a render touches only lines whose text or colours
        // changed.
        if (shown.sameCells(wanted))
            continue;
        draw_row(row.line_num, wanted);
        shown = std::move(wanted);
    }

    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void MainWindow::draw_row(int r, const RenderedRow &cells)
{
    // Column 0 always has a background: blue when the device is selected, white otherwise.
    setCell(r, 0, DisplayText::plain(cells.usr_name), cells.select_state ? &selectedColor : &unselectedColor);
    setCell(r, 1, QStringLiteral("Edit name"), nullptr);
    // ON and OFF light up in turn from switch_on: magenta on column 2 when the relay is on, cyan
    // on column 3 when it is off.
    setCell(r, 2, QStringLiteral("ON"), cells.switch_on ? &relayOnColor : nullptr);
    setCell(r, 3, QStringLiteral("OFF"), cells.switch_on ? nullptr : &relayOffColor);
    // At most one startup column is green, the one matching "on", "off" or "stay"; any other value
    // lights none of them.
    setCell(r, 4, QStringLiteral("Power-on-state-ON"), cells.startup == "on" ? &startupColor : nullptr);
    setCell(r, 5, QStringLiteral("Power-on-state-OFF"), cells.startup == "off" ? &startupColor : nullptr);
    setCell(r, 6, QStringLiteral("Power-on-state-KEEP"), cells.startup == "stay" ? &startupColor : nullptr);
    setCell(r, 7, QStringLiteral("Inching"), nullptr);
    setCell(r, 8, DisplayText::plain(jsonText(cells.rssi)), nullptr);
}

void MainWindow::setCell(int row, int column, const QString &text, const QColor *background)
{
    QTableWidgetItem *item = ui->tableWidget->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        ui->tableWidget->setItem(row, column, item);
    }
    // Text and background are set only when they differ, so unchanged cells are left untouched.
    if (item->text() != text)
        item->setText(text);
    // No colour means no background data at all, not a transparent brush, so a cleared cell
    // compares equal to a new one.
    const QVariant wanted = background ? QVariant(QBrush(*background)) : QVariant();
    if (item->data(Qt::BackgroundRole) != wanted)
        item->setData(Qt::BackgroundRole, wanted);
}

void MainWindow::table_check(int row, int column)
{
    // The click's own highlight is removed at once; state is shown only through backgrounds.
    if (QTableWidgetItem *item = ui->tableWidget->item(row, column))
        item->setSelected(false);

    // rendered_rows maps the clicked line back to its device; a line outside it, or a device that
    // has gone since, is ignored.
    if (row < 0 || row >= rendered_rows.size())
        return;
    const QString id = rendered_rows[row].id;
    if (!UI_sub_info.contains(id))
        return;

    // Columns match draw_row: 0 selects, 1 renames, 2 to 6 send one command to this device alone,
    // and 7 asks for inching; column 8, the RSSI, does nothing.
    switch (column) {
    case 0: toggle_selection(id, row); break;
    case 1: change_usr_name(id); break;
    case 2: run_a_dev(id, DeviceCommand::relayOn, DeviceCommand::noArguments()); break;
    case 3: run_a_dev(id, DeviceCommand::relayOff, DeviceCommand::noArguments()); break;
    case 4: run_a_dev(id, DeviceCommand::startupOn, DeviceCommand::noArguments()); break;
    case 5: run_a_dev(id, DeviceCommand::startupOff, DeviceCommand::noArguments()); break;
    case 6: run_a_dev(id, DeviceCommand::startupStay, DeviceCommand::noArguments()); break;
    case 7: set_POINT_a_sub(id); break;
    default: break;
    }
}

void MainWindow::toggle_selection(const QString &id, int row)
{
    // The record, select_name and the cell change together. The cache gets the new state as well,
    // so the next render finds the cell already right.
    TableRow *record = UI_sub_info.find(id);
    QTableWidgetItem *cell = ui->tableWidget->item(row, 0);
    record->select_state = !record->select_state;
    // The cell shows the new state from now on.
    rendered_rows[row].select_state = record->select_state;
    if (record->select_state) {
        select_name.append(id);
        cell->setBackground(selectedColor);
    } else {
        select_name.removeOne(id);
        cell->setBackground(unselectedColor);
    }
}

void MainWindow::change_usr_name(const QString &id)
{
    bool ok = false;
    const QString name = QInputDialog::getText(this, QStringLiteral("input name"), QStringLiteral("name:"),
                                               QLineEdit::Normal, QString(), &ok);
    // Device events go on arriving while the dialog is open.
    TableRow *record = UI_sub_info.find(id);
    // Looked up after the dialog has closed, so a device that left meanwhile is not renamed; an
    // accepted empty name is kept as it is.
    if (!ok || !record)
        return;
    record->usr_name = name;
    // Rendered at once rather than scheduled.
    add_line_item();
}

void MainWindow::set_POINT()
{
    if (select_name.isEmpty()) {
        // Unlike the other boxes of this kind, this title ends with a blank.
        MessageBox::information(this, QStringLiteral("Sending failed "), noSelectionText);
        return;
    }
    if (const auto arguments = askInching(this, std::make_unique<SetTimeDialog>(), false))
        run_detection(DeviceCommand::inching, *arguments);
}

void MainWindow::set_POINT_a_sub(const QString &id)
{
    // Read once, at the click: the record may change or go while the dialog
    // is open, and the command is handed on all the same.
    const DeviceStatus *status = mDNS_info_sta.find(id);
    if (!status)
        return;
    // The dialog opens with the device's own pulse setting, its width split by InchingDuration
    // into minutes, seconds and a half-second flag.
    const InchingDuration::Fields width = InchingDuration::split(status->pulseWidth);
    auto dialog = std::make_unique<SetTimeDialog>(nullptr, width.minutes, width.seconds, status->pulse,
                                                  width.halfSecond);
    if (const auto arguments = askInching(this, std::move(dialog), true))
        run_a_dev(id, DeviceCommand::inching, *arguments);
}

void MainWindow::set_wifi()
{
    // Checked before the dialog, so the user types nothing for an empty selection; run_detection
    // checks again.
    if (select_name.isEmpty()) {
        MessageBox::information(this, QStringLiteral("Sending failed"), noSelectionText);
        return;
    }
    WIFIDialog dialog;
    if (dialog.exec() != QDialog::Accepted)
        return;
    run_detection(DeviceCommand::wifi, DeviceCommand::wifiArguments(dialog.name(), dialog.password()));
}

void MainWindow::set_ON() { run_detection(DeviceCommand::relayOn, DeviceCommand::noArguments()); }
void MainWindow::set_OFF() { run_detection(DeviceCommand::relayOff, DeviceCommand::noArguments()); }
void MainWindow::set_power_up_KEEP() { run_detection(DeviceCommand::startupStay, DeviceCommand::noArguments()); }
void MainWindow::set_power_up_ON() { run_detection(DeviceCommand::startupOn, DeviceCommand::noArguments()); }
void MainWindow::set_power_up_OFF() { run_detection(DeviceCommand::startupOff, DeviceCommand::noArguments()); }
void MainWindow::get_signal() { run_detection(DeviceCommand::signalStrength, DeviceCommand::noArguments()); }
void MainWindow::get_info() { run_detection(DeviceCommand::deviceInfo, DeviceCommand::noArguments()); }

void MainWindow::run_detection(int command_num, const nlohmann::ordered_json &command_vrg)
{
    if (select_name.isEmpty()) {
        MessageBox::information(this, QStringLiteral("Sending failed"), noSelectionText);
        return;
    }
    // Checked after the selection, so an empty selection gets its own message first.
    if (refuse_while_running())
        return;
    // WorkerTask holds the list by value, so selection changes made later do not reach the running
    // command.
    start_worker(select_name, command_num, command_vrg, true);
}

void MainWindow::run_a_dev(const QString &id, int command_num, const nlohmann::ordered_json &command_vrg)
{
    if (refuse_while_running())
        return;
    // A single-device command runs without a result dialog.
    start_worker({id}, command_num, command_vrg, false);
}

// One command at a time: a second one is dropped, not queued.
bool MainWindow::refuse_while_running()
{
    // thread_number counts the runs that have started and not yet sent END.
    if (thread_number == 0)
        return false;
    MessageBox::information(this, QStringLiteral("error"),
                            QStringLiteral("There is data being sent, please do not operate frequently！"));
    return true;
}

void MainWindow::start_worker(const QStringList &ids, int command_num, const nlohmann::ordered_json &command_vrg,
                              bool showResults)
{
    // The single run allowed at a time owns this flag; it decides whether END opens the dialog.
    result_ui = showResults;
    ++thread_number;
    // The worker stays owned by workers until its thread finishes, and it reads the status map
    // through the address given here.
    workers.push_back(std::make_unique<ThreadForQT>(nullptr, WorkerTask{&mDNS_info_sta, ids, command_num, command_vrg}));
    ThreadForQT *worker = workers.back().get();
    // The worker's messages are queued into this thread in the order in which it sent them.
    connect(worker, &ThreadForQT::run_test_Thread, this, &MainWindow::result_to_ui);
    // The worker is destroyed from this thread, never from its own.
    connect(worker, &QThread::finished, this, [this, worker] { drop_worker(worker); });
    worker->start();
}

void MainWindow::drop_worker(ThreadForQT *worker)
{
    // Found by address; a worker that is not in the list is left alone.
    const auto owned = std::find_if(workers.begin(), workers.end(),
                                    [worker](const auto &candidate) { return candidate.get() == worker; });
    if (owned != workers.end())
        workers.erase(owned); // waits for the last instructions of its thread
}

void MainWindow::result_to_ui(const QString &text)
{
    if (CommandResultMessage::isEnd(text)) {
        // The run counts as over at END, so a new command can start even while the dialog below is
        // open.
        --thread_number;
        // Taken out first: the dialog's own event loop may see the next run.
        const DeviceResults results = std::exchange(send_result, {});
        // The flag is reset either way, so a later run never inherits it.
        if (std::exchange(result_ui, false)) {
            resultDialog dialog(results);
            dialog.exec();
        }
        return;
    }
    // A later message for the same ID replaces the earlier one.
    CommandResultMessage::Parsed message = CommandResultMessage::parse(text);
    send_result.insert_or_assign(message.id, std::move(message.result));
}

void MainWindow::check_all()
{
    // No render is scheduled here, so the cells change colour only at the next render.
    for (auto &[id, row] : UI_sub_info) {
        row.select_state = true;
        // IDs already in select_name are not added twice.
        if (!select_name.contains(id))
            select_name.append(id);
    }
}

void MainWindow::check_not()
{
    for (auto &[id, row] : UI_sub_info) {
        row.select_state = !row.select_state;
        // A newly selected ID is appended and a deselected one is removed once; the cells wait for
        // the next render.
        if (row.select_state)
            select_name.append(id);
        else
            select_name.removeOne(id);
    }
}

void MainWindow::out_check()
{
    for (auto &[id, row] : UI_sub_info) {
        Q_UNUSED(id)
        row.select_state = false;
    }
    // Like the other selection buttons, this leaves the repaint to the next render.
    select_name.clear();
}

void MainWindow::show_discovery_status(const QString &text)
{
    // An empty text clears the bar rather than showing an empty message.
    if (text.isEmpty())
        statusBar()->clearMessage();
    else
        statusBar()->showMessage(text);
}

// Ends the process at once: nothing may wait for discovery or a command in
// flight, and no destructor of a running thread may run.
void MainWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
    // _Exit runs no destructors or exit handlers and does not flush stdio buffers, and the status
    // is 0 whatever is still running.
    std::_Exit(0);
}

void MainWindow::set_root()
{
    QList<RootDialog::NamedDevice> selection;
    for (const QString &id : select_name) {
        const TableRow *row = UI_sub_info.find(id);
        // A selected ID that has no row is named by the ID itself.
        selection << RootDialog::NamedDevice(id, row ? row->usr_name : id);
    }
    // Any previous dialog is destroyed; like a worker, this one reads the status map through its
    // address.
    dialog = std::make_unique<RootDialog>(&mDNS_info_sta, this, selection);
    dialog->show();
    dialog->exec();
}
