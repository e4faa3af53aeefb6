#pragma once

#include "devicestate.h"

#include <QByteArray>
#include <QHostAddress>
#include <QUrl>

#include <nlohmann/json.hpp>

// What one request did to the device and what goes back to the caller.
struct CommandOutcome
{
    enum class Effect { None, StateChanged, WifiChanged, FlashRequested };

    int error = 0;       // 0, or the code in the reply (also its HTTP status)
    QByteArray reply;    // JSON body
    Effect effect = Effect::None;
    QUrl downloadUrl;    // FlashRequested only
    QByteArray sha256;   // FlashRequested only, lower-case hex
};

// The device's command protocol, without any networking: a strict device
// that takes a command only when the body holds exactly what it needs.
class CommandHandler
{
public:
    // `deviceAddress`: where the device lives, which bounds where it fetches
    // firmware from.
    CommandHandler(DeviceState &state, const QHostAddress &deviceAddress);

    CommandOutcome handle(const QByteArray &method, const QByteArray &path, const QByteArray &body);

    static constexpr int badRequest = 400;
    static constexpr int locked = 403;
    static constexpr int notFound = 404;
    static constexpr int badMethod = 405;

private:
    using Command = bool (CommandHandler::*)(const nlohmann::json &data, CommandOutcome &outcome);
    static Command commandFor(const QByteArray &path);

    bool setSwitch(const nlohmann::json &data, CommandOutcome &outcome);
    bool setStartup(const nlohmann::json &data, CommandOutcome &outcome);
    bool setPulse(const nlohmann::json &data, CommandOutcome &outcome);
    bool setWifi(const nlohmann::json &data, CommandOutcome &outcome);
    bool signalStrength(const nlohmann::json &data, CommandOutcome &outcome);
    bool info(const nlohmann::json &data, CommandOutcome &outcome);
    bool otaUnlock(const nlohmann::json &data, CommandOutcome &outcome);
    bool otaFlash(const nlohmann::json &data, CommandOutcome &outcome);

    void succeed(CommandOutcome &outcome, const nlohmann::ordered_json &data = nullptr) const;
    void fail(CommandOutcome &outcome, int error) const;

    DeviceState &state;
    QHostAddress deviceAddress;
};
