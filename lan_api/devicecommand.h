#pragma once

#include <QString>

#include <nlohmann/json.hpp>

// The commands that a worker sends, by number, and the argument maps that
// their starters hand it as WorkerTask::command_vrg. Every starter, the
// window's and the command line's, takes them from here.
namespace DeviceCommand {

enum Number : int {
    relayOn = 0,
    relayOff = 1,
    startupStay = 2,
    startupOn = 3,
    startupOff = 4,
    inching = 5,
    wifi = 6,
    signalStrength = 7,
    deviceInfo = 8,
    firmware = 9,
};

// For a command without arguments: {"b": "null"}.
nlohmann::ordered_json noArguments();
// For a command with arguments: {"command_vrg": arguments}.
nlohmann::ordered_json withArguments(nlohmann::ordered_json arguments);

nlohmann::ordered_json inchingArguments(bool on, int widthMs);
// Both texts exactly as given: blanks and empty texts are the user's.
nlohmann::ordered_json wifiArguments(const QString &ssid, const QString &password);
// Command 9: the image's digest and where the device fetches it from.
nlohmann::ordered_json firmwareArguments(const QString &sha256, const QString &serverIp, int serverPort);

} // namespace DeviceCommand
