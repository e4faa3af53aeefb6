/*
 * Turns one HTTP request for a simulated device into a JSON reply and a change to its DeviceState.
 * handle looks the path up in commandFor's table and answers notFound for an unknown path, which
 * it checks before answering badMethod for anything but POST. It then requires a body that parses
 * as an object with exactly two keys: deviceid, equal to the device's ID, and data, which must be
 * an object. The chosen command validates data and returns false for anything malformed, which
 * handle turns into badRequest. A well-formed command that the device refuses returns true after
 * fail(locked). succeed and fail write the reply and error code into the outcome, and
 * state-changing commands raise seq and set outcome.effect for the caller.
 */
#include "commandhandler.h"

#include <QHostAddress>

#include <initializer_list>
#include <string>

using nlohmann::json;

namespace {

// Pulse widths are milliseconds in steps of 500, from 500 to 3599500.
constexpr quint64 minPulseWidth = 500;
constexpr quint64 maxPulseWidth = 3599500;

bool hasExactly(const json &object, std::initializer_list<const char *> keys)
{
    // Exactly these keys and no others. For example, {"switch":"on","x":1} has two keys and fails
    // the size test, and a non-object always fails.
    if (!object.is_object() || object.size() != keys.size())
        return false;
    for (const char *key : keys) {
        if (!object.contains(key))
            return false;
    }
    return true;
}

bool isOneOf(const json &value, std::initializer_list<const char *> choices)
{
    if (!value.is_string())
        return false;
    for (const char *choice : choices) {
        // Matching is exact and case-sensitive, so "ON" is refused.
        if (value.get_ref<const std::string &>() == choice)
            return true;
    }
    return false;
}

bool isSha256Hex(const json &value)
{
    if (!value.is_string())
        return false;
    const auto &text = value.get_ref<const std::string &>();
    if (text.size() != 64)
        return false;
    for (char c : text) {
        // Only lowercase hex digits pass, so an uppercase digest is refused.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Only a PC of the device's own private test world may be fetched from:
// loopback, or, for a device on a test LAN's host, that LAN (its /16). A
// device on loopback therefore never reaches another address, and a LAN
// device's addresses exist only inside the LAN's namespace.
QUrl testWorldHttpUrl(const json &value, const QHostAddress &device)
{
    if (!value.is_string())
        return {};
    const QUrl url(QString::fromStdString(value.get<std::string>()), QUrl::StrictMode);
    const QHostAddress host(url.host());
    const bool onDevicesLan = !device.isLoopback() && host.isInSubnet(device, 16);
    const bool usable = url.isValid() && url.scheme() == QLatin1String("http") && url.userInfo().isEmpty()
        && host.protocol() == QAbstractSocket::IPv4Protocol && (host.isLoopback() || onDevicesLan)
        && url.port(80) > 0;
    return usable ? url : QUrl();
}

} // namespace

CommandHandler::CommandHandler(DeviceState &state, const QHostAddress &deviceAddress)
    : state(state)
    , deviceAddress(deviceAddress)
{
}

CommandHandler::Command CommandHandler::commandFor(const QByteArray &path)
{
    static const struct {
        const char *path;
        Command command;
    } commands[] = {
        {"/zeroconf/switch", &CommandHandler::setSwitch},
        {"/zeroconf/startup", &CommandHandler::setStartup},
        {"/zeroconf/pulse", &CommandHandler::setPulse},
        {"/zeroconf/wifi", &CommandHandler::setWifi},
        {"/zeroconf/signal_strength", &CommandHandler::signalStrength},
        {"/zeroconf/info", &CommandHandler::info},
        {"/zeroconf/ota_unlock", &CommandHandler::otaUnlock},
        {"/zeroconf/ota_flash", &CommandHandler::otaFlash},
    };
    // The whole path must match exactly, and nullptr means the path is unknown.
    for (const auto &entry : commands) {
        if (path == entry.path)
            return entry.command;
    }
    return nullptr;
}

CommandOutcome CommandHandler::handle(const QByteArray &method, const QByteArray &path, const QByteArray &body)
{
    CommandOutcome outcome;
    const Command command = commandFor(path);
    if (!command) {
        fail(outcome, notFound);
        return outcome;
    }
    if (method != "POST") {
        fail(outcome, badMethod);
        return outcome;
    }
    // With exceptions off, bad JSON yields a discarded value. That value is no object, so it fails
    // hasExactly.
    const json request = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    const bool wellFormed = hasExactly(request, {"deviceid", "data"})
        && request["deviceid"].is_string()
        && request["deviceid"].get<std::string>() == state.deviceId.toStdString()
        && request["data"].is_object();
    // A command runs only after the envelope checks pass. A bad envelope and a false return from
    // the command both end as badRequest.
    if (!wellFormed || !(this->*command)(request["data"], outcome))
        fail(outcome, badRequest);
    return outcome;
}

bool CommandHandler::setSwitch(const json &data, CommandOutcome &outcome)
{
    if (!hasExactly(data, {"switch"}) || !isOneOf(data["switch"], {"on", "off"}))
        return false;
    state.switchOn = data["switch"] == "on";
    // Every state change raises seq before succeed, so the reply reports the new value.
    ++state.seq;
    outcome.effect = CommandOutcome::Effect::StateChanged;
    succeed(outcome);
    return true;
}

bool CommandHandler::setStartup(const json &data, CommandOutcome &outcome)
{
    if (!hasExactly(data, {"startup"}) || !isOneOf(data["startup"], {"on", "off", "stay"}))
        return false;
    state.startup = QString::fromStdString(data["startup"].get<std::string>());
    ++state.seq;
    outcome.effect = CommandOutcome::Effect::StateChanged;
    succeed(outcome);
    return true;
}

bool CommandHandler::setPulse(const json &data, CommandOutcome &outcome)
{
    if (!hasExactly(data, {"pulse", "pulseWidth"}) || !isOneOf(data["pulse"], {"on", "off"}))
        return false;
    // Negative numbers parse as signed, so they fail here too.
    const json &width = data["pulseWidth"];
    // A float such as 500.0 fails here as well.
    if (!width.is_number_unsigned())
        return false;
    const quint64 milliseconds = width.get<quint64>();
    // For example, 1500 passes, 1250 fails the step test and 4000000 fails the upper bound.
    if (milliseconds < minPulseWidth || milliseconds > maxPulseWidth || milliseconds % 500 != 0)
        return false;
    state.pulseOn = data["pulse"] == "on";
    state.pulseWidth = qint64(milliseconds);
    ++state.seq;
    outcome.effect = CommandOutcome::Effect::StateChanged;
    succeed(outcome);
    return true;
}

bool CommandHandler::setWifi(const json &data, CommandOutcome &outcome)
{
    if (!hasExactly(data, {"ssid", "password"}) || !data["ssid"].is_string() || !data["password"].is_string())
        return false;
    state.ssid = QString::fromStdString(data["ssid"].get<std::string>());
    state.password = QString::fromStdString(data["password"].get<std::string>());
    ++state.seq;
    outcome.effect = CommandOutcome::Effect::WifiChanged;
    succeed(outcome);
    return true;
}

bool CommandHandler::signalStrength(const json &data, CommandOutcome &outcome)
{
    // The data object must be {} here.
    if (!data.empty())
        return false;
    succeed(outcome, {{"signalStrength", state.rssi}});
    return true;
}

bool CommandHandler::info(const json &data, CommandOutcome &outcome)
{
    if (!data.empty())
        return false;
    succeed(outcome, state.info());
    return true;
}

bool CommandHandler::otaUnlock(const json &data, CommandOutcome &outcome)
{
    if (!data.empty())
        return false;
    // Returning true keeps the locked error instead of turning it into badRequest.
    if (state.busy) {
        fail(outcome, locked);
        return true;
    }
    state.otaUnlocked = true;
    succeed(outcome);
    return true;
}

bool CommandHandler::otaFlash(const json &data, CommandOutcome &outcome)
{
    if (!hasExactly(data, {"downloadUrl", "sha256sum"}) || !isSha256Hex(data["sha256sum"]))
        return false;
    const QUrl url = testWorldHttpUrl(data["downloadUrl"], deviceAddress);
    if (url.isEmpty())
        return false;
    // Malformed data gives badRequest even while locked. A well-formed flash with no prior unlock,
    // or while busy, answers locked.
    if (!state.otaUnlocked || state.busy) {
        fail(outcome, locked);
        return true;
    }
    state.otaUnlocked = false;  // one flash per unlock
    state.busy = true;
    outcome.effect = CommandOutcome::Effect::FlashRequested;
    outcome.downloadUrl = url;
    outcome.sha256 = QByteArray::fromStdString(data["sha256sum"].get<std::string>());
    succeed(outcome);
    return true;
}

void CommandHandler::succeed(CommandOutcome &outcome, const nlohmann::ordered_json &data) const
{
    // ordered_json keeps seq before error, giving for example {"seq":2,"error":0}. A null data
    // adds no data member, and effect is left as the command set it.
    nlohmann::ordered_json reply = {{"seq", state.seq}, {"error", 0}};
    if (!data.is_null())
        reply["data"] = data;
    outcome.error = 0;
    outcome.reply = QByteArray::fromStdString(reply.dump());
}

void CommandHandler::fail(CommandOutcome &outcome, int error) const
{
    const nlohmann::ordered_json reply = {{"seq", state.seq}, {"error", error}};
    outcome.error = error;
    // Resetting effect means a refused command never reports a change.
    outcome.effect = CommandOutcome::Effect::None;
    outcome.reply = QByteArray::fromStdString(reply.dump());
}
