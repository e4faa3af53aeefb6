#pragma once

#include "deviceresult.h"
#include "devicestatusmap.h"
#include "devicetracker.h"
#include "orderedmap.h"
#include "renderedrow.h"
#include "tablerow.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

class MdnsEngine;
class mDNS_BrowserThread;
class QColor;
class QDialog;
class ThreadForQT;

namespace Ui {
class MainWindow;
}

// The program's window: the live device table, its selection, and the
// buttons that act on the selected devices.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Discovery runs through `engine` for the life of the window.
    explicit MainWindow(std::unique_ptr<MdnsEngine> engine);
    ~MainWindow() override;

public slots:
    void thread_deal_mDNS_new(const QString &text);
    // One message of the running command's worker.
    void result_to_ui(const QString &text);

protected:
    void closeEvent(QCloseEvent *event) override;

    // Start a command on the selection (ending in the result dialog) or on
    // one device (ending silently). `command_vrg` is {"b": "null"} or
    // {"command_vrg": {...arguments...}}.
    virtual void run_detection(int command_num, const nlohmann::ordered_json &command_vrg);
    virtual void run_a_dev(const QString &id, int command_num, const nlohmann::ordered_json &command_vrg);
    // Open the inching settings of one device.
    virtual void set_POINT_a_sub(const QString &id);

private slots:
    void set_ON();
    void set_OFF();
    void set_power_up_KEEP();
    void set_power_up_ON();
    void set_power_up_OFF();
    void get_signal();
    void get_info();
    void set_POINT();
    void set_wifi();
    void set_root();
    void table_check(int row, int column);
    void check_all();
    void check_not();
    void out_check();
    void show_discovery_status(const QString &text);

private:
    void new_sub_to_ui();
    void flash_name_id_to_ui();
    void schedule_render();
    void add_line_item();
    void draw_row(int row, const RenderedRow &cells);
    void setCell(int row, int column, const QString &text, const QColor *background);
    void toggle_selection(const QString &id, int row);
    void change_usr_name(const QString &id);
    bool refuse_while_running();
    void start_worker(const QStringList &ids, int command_num, const nlohmann::ordered_json &command_vrg,
                      bool showResults);
    void drop_worker(ThreadForQT *worker);

    friend class MainWindowTest;
    friend class CommandsTest;

    std::unique_ptr<Ui::MainWindow> ui;
    bool result_ui = false;     // the running command ends with the result dialog
    int thread_number = 0;      // this window's workers in flight
    DeviceResults send_result;  // results of the running command
    OrderedMap<QString, TableRow> UI_sub_info;
    int sub_total = 0;
    DeviceStatusMap mDNS_info_sta;
    DeviceTracker tracker{mDNS_info_sta};
    // The last dialog opened, kept until the next one: a flash dialog goes on
    // taking its flash's messages after it has been closed. Declared after
    // the status map, which it reads.
    std::unique_ptr<QDialog> dialog;
    QStringList select_name;
    std::unique_ptr<mDNS_BrowserThread> BrowserThread;
    // Every worker started, the latest last, until its thread has finished.
    // Declared after the status map, which they read until then.
    std::vector<std::unique_ptr<ThreadForQT>> workers;

    // Events can arrive a thousand times a second; the table is brought up
    // to date at most every renderIntervalMs, in place.
    QTimer renderTimer;
    QElapsedTimer sinceRender;
    // What each table row shows since the last render: a click acts on the
    // device the user saw there, and a render redraws only rows that change.
    QVector<RenderedRow> rendered_rows;
};
