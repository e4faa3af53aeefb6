#pragma once

#include "devicestatusmap.h"
#include "orderedmap.h"
#include "tablerow.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>

class MdnsEngine;
class mDNS_BrowserThread;
class QColor;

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

protected:
    void closeEvent(QCloseEvent *event) override;

    // Start a command for one device / open its inching settings.
    virtual void run_a_dev(const QString &id, int command_num);
    virtual void set_POINT_a_sub(const QString &id);

private slots:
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
    void setCell(int row, int column, const QString &text, const QColor *background);
    void toggle_selection(const QString &id, int row);
    void change_usr_name(const QString &id);

    friend class MainWindowTest;

    std::unique_ptr<Ui::MainWindow> ui;
    OrderedMap<QString, TableRow> UI_sub_info;
    int sub_total = 0;
    DeviceStatusMap mDNS_info_sta;
    QStringList select_name;
    std::unique_ptr<mDNS_BrowserThread> BrowserThread;

    // Events can arrive a thousand times a second; the table is brought up
    // to date at most every renderIntervalMs, in place.
    QTimer renderTimer;
    QElapsedTimer sinceRender;
    // The Device ID shown on each table row at the last render, so that a
    // click acts on the device the user saw there.
    QVector<QString> rendered_ids;
};
