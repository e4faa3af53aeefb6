#pragma once

#include "flashjob.h"

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

class DeviceStatusMap;
class QComboBox;

namespace Ui {
class Dialog;
}

// The firmware flash dialog: the user picks one device and an image; OK
// flashes it through a flash job of that one device, which serves the image
// and tells the device (command 9) where to fetch it; progress and the
// device's outcome follow.
class RootDialog : public QDialog
{
    Q_OBJECT

public:
    // A Device ID and its display name.
    using NamedDevice = QPair<QString, QString>;

    // `b` is the main window's device status map; without one the device
    // list stays empty. With more than one device in `selection` (the
    // window's selection, in its order), the user may flash them all.
    explicit RootDialog(const DeviceStatusMap *b = nullptr, QWidget *parent = nullptr,
                        const QList<NamedDevice> &selection = {});
    ~RootDialog() override;

    // The PC address choice of the core (PcAddress), under the dialog's names.
    static QString choose_pc_address(const QStringList &addresses, const QString &deviceIp);
    static QString local_address_towards(const QString &ip);

    // Closing the dialog, however it is closed, stops its download server.
    void done(int result) override;

public slots:
    void fresh_box();
    void select_port();
    void choose_img();
    void start_root();
    void do_unlock_result(const QString &id, bool accepted);
    void updata_ota(const QString &text);

protected:
    // The two lookups of the address choice, which a test may stand in for.
    virtual QStringList host_addresses() const;
    virtual QString get_host_ip() const;

    // How long the download server waits for the device.
    ServerTimeouts serverTimeouts;

private:
    QString get_dev_ip_for_lan(const QString &id);
    void start_fleet();
    void start_job(const QString &address);
    void set_buttons_enabled(bool enabled);

    friend class RootDialogTest;

    std::unique_ptr<Ui::Dialog> ui;
    const DeviceStatusMap &all_sub;
    bool file_flg = false;
    bool dev_flg = false;
    QStringList sub_id;
    QString imgsha256;
    // The flash of the latest start; replaced at each start.
    std::unique_ptr<FlashJob> job;
    const QList<NamedDevice> selection;
    // "this device" or "all N selected devices"; only with a selection.
    QComboBox *cBox_target = nullptr;
};
