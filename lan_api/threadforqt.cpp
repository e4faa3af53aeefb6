/*
 * Runs one command over a list of devices on its own thread. run looks up each ID's current
 * address, and performer_func picks the request builder for the command number. Every builder goes
 * through post and send_data into a single Http_API POST, whose reply becomes a DeviceResult. The
 * arguments arrive unwrapped from the task's command_vrg and are read back by name through
 * argument. Each device's result is emitted through run_test_Thread, and END follows the last one.
 */
#include "threadforqt.h"

#include "devicestatus.h"

namespace {

// The worker's arguments: the value under "command_vrg", or {"b": "null"}.
nlohmann::ordered_json unwrapArguments(const nlohmann::ordered_json &command_vrg)
{
    // Only an object can hold the wrapped key; any other value, or an object without it, falls
    // through to the no-argument map below.
    if (command_vrg.is_object()) {
        const auto wrapped = command_vrg.find("command_vrg");
        if (wrapped != command_vrg.end())
            return *wrapped;
    }
    return {{"b", "null"}};
}

const char *startupText(int state)
{
    static const char *const texts[] = {"off", "on", "stay"};
    // The index is the state that performer_func passes: 0 gives "off", 1 gives "on" and 2 gives
    // "stay".
    return texts[state];
}

} // namespace

// The ID list and the arguments are copied, but the status map is kept only by reference, so the
// map must outlive the worker.
ThreadForQT::ThreadForQT(QObject *parent, const WorkerTask &task)
    : QThread(parent),
      all_info_dict(*task.info),
      all_dev_id(task.select_name_list),
      command_num(task.command_num),
      command_vrg(unwrapArguments(task.command_vrg))
{
}

ThreadForQT::~ThreadForQT()
{
    // Blocks until run has returned, so the members that run reads are not destroyed under it.
    wait();
}

void ThreadForQT::run()
{
    for (const QString &id : all_dev_id) {
        // The device may have left since the run began.
        const std::optional<DeviceAddress> device = all_info_dict.address(id);
        if (!device)
            continue;
        const DeviceResult result = performer_func(id, *device);
        // The starter's slot lives on another thread, so Qt queues the message there, in the order
        // in which it was sent.
        emit run_test_Thread(resultMessage(id, result));
    }
    // Sent once after the loop, even when every device was skipped or failed, so the starter
    // always learns that the run is over.
    emit run_test_Thread(QStringLiteral("END"));
}

DeviceResult ThreadForQT::performer_func(const QString &id, const DeviceAddress &device)
{
    const QString &ip = device.ip;
    const QString &port = device.port;
    // The numbers follow DeviceCommand::Number. Commands 2 to 4 pass startup states 2, 1 and 0,
    // which startupText reads as "stay", "on" and "off".
    switch (command_num) {
    case 0: return set_OUT(ip, port, id, true);
    case 1: return set_OUT(ip, port, id, false);
    case 2: return set_power_up_state(ip, port, id, 2);
    case 3: return set_power_up_state(ip, port, id, 1);
    case 4: return set_power_up_state(ip, port, id, 0);
    case 5: return set_point_sewidth(ip, port, id, argument("pulse"), argument("pulseWidth"));
    case 6: return set_wifi(ip, port, id, argument("SSID"), argument("password"));
    case 7: return get_signal_intensity(ip, port, id);
    case 8: return get_dev_info_api(ip, port, id);
    // Firmware takes two POSTs. The flash request goes out only after a successful unlock, and a
    // failed unlock is the device's result.
    case 9: {
        const DeviceResult unlocked = set_unlock(ip, port, id);
        if (!succeeded(unlocked))
            return unlocked;
        return set_ota_flash(ip, port, id, argument("sha256sum"), argument("sever_ip"), argument("sever_port"));
    }
    // A number outside 0 to 9 gives the failure result 1 without sending any request.
    default: return 1;
    }
}

DeviceResult ThreadForQT::set_OUT(const QString &ip, const QString &port, const QString &sub_id, bool OUT)
{
    return post(ip, port, sub_id, "/zeroconf/switch", {{"switch", OUT ? "on" : "off"}});
}

DeviceResult ThreadForQT::set_power_up_state(const QString &ip, const QString &port, const QString &sub_id, int state)
{
    return post(ip, port, sub_id, "/zeroconf/startup", {{"startup", startupText(state)}});
}

DeviceResult ThreadForQT::set_point_sewidth(const QString &ip, const QString &port, const QString &sub_id,
                                            const nlohmann::ordered_json &pulse,
                                            const nlohmann::ordered_json &pulseWidth)
{
    return post(ip, port, sub_id, "/zeroconf/pulse", {{"pulse", pulse}, {"pulseWidth", pulseWidth}});
}

DeviceResult ThreadForQT::set_wifi(const QString &ip, const QString &port, const QString &sub_id,
                                   const nlohmann::ordered_json &ssid, const nlohmann::ordered_json &password)
{
    return post(ip, port, sub_id, "/zeroconf/wifi", {{"ssid", ssid}, {"password", password}});
}

DeviceResult ThreadForQT::get_signal_intensity(const QString &ip, const QString &port, const QString &sub_id)
{
    return post(ip, port, sub_id, "/zeroconf/signal_strength", nlohmann::ordered_json::object());
}

DeviceResult ThreadForQT::get_dev_info_api(const QString &ip, const QString &port, const QString &sub_id)
{
    return post(ip, port, sub_id, "/zeroconf/info", nlohmann::ordered_json::object());
}

DeviceResult ThreadForQT::set_unlock(const QString &ip, const QString &port, const QString &sub_id)
{
    return post(ip, port, sub_id, "/zeroconf/ota_unlock", nlohmann::ordered_json::object());
}

DeviceResult ThreadForQT::set_ota_flash(const QString &ip, const QString &port, const QString &sub_id,
                                        const nlohmann::ordered_json &sha256sum,
                                        const nlohmann::ordered_json &sever_ip,
                                        const nlohmann::ordered_json &sever_port)
{
    // The server address and port become text through jsonText and are joined into the download
    // URL; only the digest is passed on as JSON.
    const QString downloadUrl = QStringLiteral("http://%1:%2/i/morva.bin").arg(jsonText(sever_ip), jsonText(sever_port));
    return post(ip, port, sub_id, "/zeroconf/ota_flash",
                {{"downloadUrl", downloadUrl.toStdString()}, {"sha256sum", sha256sum}});
}

DeviceResult ThreadForQT::post(const QString &ip, const QString &port, const QString &sub_id, const char *path,
                               const nlohmann::ordered_json &data)
{
    const QString url = QStringLiteral("http://%1:%2%3").arg(ip, port, QLatin1String(path));
    // Every request carries the device ID next to the command's data object.
    const nlohmann::ordered_json body = {{"deviceid", sub_id.toStdString()}, {"data", data}};
    return send_data(url, body);
}

DeviceResult ThreadForQT::send_data(const QString &url, const nlohmann::ordered_json &body)
{
    // Blocks for up to Http_API::timeoutMs; ht also keeps the last body sent and the last reply
    // text.
    const PostResult reply = ht.postRequest(url, body);
    // No reply at all (a failed transfer, a time-out or an oversized reply) gives the failure
    // result 1. Any reply, whatever it says, is judged by resultOfReply.
    if (!reply.result)
        return 1;
    return resultOfReply(reply.text);
}

nlohmann::ordered_json ThreadForQT::argument(const char *name) const
{
    // A missing key, or arguments that are not an object, give JSON null, and the builders send
    // that null in the request.
    return command_vrg.is_object() ? command_vrg.value(name, nlohmann::ordered_json()) : nlohmann::ordered_json();
}
