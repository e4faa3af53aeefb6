/*
 * Builds the argument maps that starters hand a worker. A command without arguments gets the fixed
 * {"b": "null"} map, and every other builder wraps its own object under "command_vrg" through
 * withArguments.
 */
#include "devicecommand.h"

namespace DeviceCommand {

nlohmann::ordered_json noArguments()
{
    return {{"b", "null"}};
}

nlohmann::ordered_json withArguments(nlohmann::ordered_json arguments)
{
    return {{"command_vrg", std::move(arguments)}};
}

nlohmann::ordered_json inchingArguments(bool on, int widthMs)
{
    return withArguments({{"pulse", on ? "on" : "off"}, {"pulseWidth", widthMs}});
}

nlohmann::ordered_json wifiArguments(const QString &ssid, const QString &password)
{
    return withArguments({{"SSID", ssid.toStdString()}, {"password", password.toStdString()}});
}

nlohmann::ordered_json firmwareArguments(const QString &sha256, const QString &serverIp, int serverPort)
{
    // The keys are the names that the worker reads back through argument, spelled as they stand.
    return withArguments({{"sha256sum", sha256.toStdString()}, {"sever_ip", serverIp.toStdString()}, {"sever_port", serverPort}});
}

} // namespace DeviceCommand
