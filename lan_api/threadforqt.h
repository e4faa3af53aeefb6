#pragma once

#include "deviceresult.h"
#include "http_api.h"
#include "workertask.h"

#include <QThread>

// A command run: sends one command to each device of its list in turn, on
// its own thread, and reports each device's result ("ID\nRESULT\n") and
// then "END" through run_test_Thread. Built, started once, and kept by its
// starter until its thread has finished; destroying it waits for that.
class ThreadForQT : public QThread
{
    Q_OBJECT

public:
    ThreadForQT(QObject *parent, const WorkerTask &task);
    ~ThreadForQT() override;

signals:
    void run_test_Thread(const QString &text);

protected:
    void run() override;

private:
    DeviceResult performer_func(const QString &id, const DeviceAddress &device);

    DeviceResult set_OUT(const QString &ip, const QString &port, const QString &sub_id, bool OUT);
    DeviceResult set_power_up_state(const QString &ip, const QString &port, const QString &sub_id, int state);
    DeviceResult set_point_sewidth(const QString &ip, const QString &port, const QString &sub_id,
                                   const nlohmann::ordered_json &pulse, const nlohmann::ordered_json &pulseWidth);
    DeviceResult set_wifi(const QString &ip, const QString &port, const QString &sub_id,
                          const nlohmann::ordered_json &ssid, const nlohmann::ordered_json &password);
    DeviceResult get_signal_intensity(const QString &ip, const QString &port, const QString &sub_id);
    DeviceResult get_dev_info_api(const QString &ip, const QString &port, const QString &sub_id);
    DeviceResult set_unlock(const QString &ip, const QString &port, const QString &sub_id);
    DeviceResult set_ota_flash(const QString &ip, const QString &port, const QString &sub_id,
                               const nlohmann::ordered_json &sha256sum, const nlohmann::ordered_json &sever_ip,
                               const nlohmann::ordered_json &sever_port);

    // The one POST of every builder.
    DeviceResult post(const QString &ip, const QString &port, const QString &sub_id, const char *path,
                      const nlohmann::ordered_json &data);
    DeviceResult send_data(const QString &url, const nlohmann::ordered_json &body);
    nlohmann::ordered_json argument(const char *name) const;

    const DeviceStatusMap &all_info_dict;
    const QStringList all_dev_id;
    const int command_num;
    nlohmann::ordered_json command_vrg;
    Http_API ht;
};
