/*
 * Holds the table of tesk-cli subcommands, each pairing its usage texts and accepted options with
 * the function that runs it against a CliSession. list settles and prints the whole map at once,
 * and watch prints tracker outcomes until the application loop ends. The device commands check
 * their leading word or options, then hand a command number and arguments to the session. flash
 * checks and copies the image first. The shared options are looked up by their first name.
 */
#include "subcommand.h"

#include "cliformat.h"
#include "clisession.h"
#include "devicecommand.h"
#include "firmwareimage.h"
#include "founddevices.h"
#include "inchingduration.h"
#include "passwordinput.h"

#include <QCoreApplication>

namespace {

using Exit = CliSession::Exit;

int listDevices(CliSession &session)
{
    FoundDevices &found = session.devices();
    // All at once, after the whole wait: a script reads one complete list.
    found.settle(session.waitMs());
    // Each map entry becomes one row, in the map's own iteration order.
    CliFormat::Listed listed;
    for (const auto &[id, status] : found.map())
        listed.append({id, status});
    // Both formatters take the same list, so --json only changes how each device is printed.
    const QStringList lines = session.json() ? CliFormat::deviceJsonLines(listed) : CliFormat::deviceTable(listed);
    for (const QString &line : lines)
        session.print(line);
    return Exit::success;
}

int watchDevices(CliSession &session)
{
    FoundDevices &found = session.devices();
    // The lambda captures session and found by reference; both outlive it, because exec below runs
    // inside this function.
    QObject::connect(&found, &FoundDevices::applied, [&](DeviceTracker::Outcome outcome, const QString &id) {
        using Outcome = DeviceTracker::Outcome;
        using Event = CliFormat::Event;
        // The status is only read for Came and Changed; Went prints an empty status rather than
        // reading the map, and other outcomes print nothing.
        const DeviceStatus *status = found.map().find(id);
        if (outcome == Outcome::Came || outcome == Outcome::Changed)
            session.print(CliFormat::eventLine(outcome == Outcome::Came ? Event::Came : Event::Changed, id, *status,
                                               session.json()));
        else if (outcome == Outcome::Went)
            session.print(CliFormat::eventLine(Event::Went, id, {}, session.json()));
    });
    // Runs until the application quits, and its exit code becomes the status.
    return QCoreApplication::exec();
}

int relayOn(CliSession &session)
{
    return session.sendCommand(DeviceCommand::relayOn, DeviceCommand::noArguments());
}

int relayOff(CliSession &session)
{
    return session.sendCommand(DeviceCommand::relayOff, DeviceCommand::noArguments());
}

int startup(CliSession &session)
{
    // Each accepted word maps to its own command number; all three send no arguments.
    static const std::pair<const char *, DeviceCommand::Number> states[] = {
        {"on", DeviceCommand::startupOn}, {"off", DeviceCommand::startupOff}, {"stay", DeviceCommand::startupStay}};
    const QString state = session.leading(0);
    for (const auto &[name, command] : states) {
        if (state == QLatin1String(name))
            return session.sendCommand(command, DeviceCommand::noArguments());
    }
    // Reached when the word matches none, so 'startup keep' reports "not 'keep'".
    return session.usageError(QStringLiteral("the power-on state is on, off or stay, not '%1'").arg(state));
}

int pulse(CliSession &session)
{
    const QString mode = session.leading(0);
    // Checked before --width, so a bad mode is the error reported.
    if (mode != QLatin1String("on") && mode != QLatin1String("off"))
        return session.usageError(QStringLiteral("inching is on or off, not '%1'").arg(mode));
    const bool on = mode == QLatin1String("on");
    // Without --width, on is refused, but off sends offWidth with inching disabled.
    if (!session.isSet(QStringLiteral("width"))) {
        if (on)
            return session.usageError(QStringLiteral("pulse on needs --width MS"));
        return session.sendCommand(DeviceCommand::inching,
                                   DeviceCommand::inchingArguments(false, InchingDuration::offWidth));
    }
    // value gives the raw text, e.g. "500", which InchingDuration converts and checks.
    const int width = InchingDuration::fromMilliseconds(session.value(QStringLiteral("width")));
    // A width of 0 is taken as a rejected value; the message repeats the accepted range, the step
    // and the raw text.
    if (width == 0)
        return session.usageError(QStringLiteral("--width takes milliseconds from %1 to %2 in steps of %3, not '%4'")
                                      .arg(InchingDuration::minimum)
                                      .arg(InchingDuration::maximum)
                                      .arg(InchingDuration::step)
                                      .arg(session.value(QStringLiteral("width"))));
    // With --width, both on and off send the given width.
    return session.sendCommand(DeviceCommand::inching, DeviceCommand::inchingArguments(on, width));
}

int deviceInfo(CliSession &session)
{
    return session.sendCommand(DeviceCommand::deviceInfo, DeviceCommand::noArguments());
}

int signalStrength(CliSession &session)
{
    return session.sendCommand(DeviceCommand::signalStrength, DeviceCommand::noArguments());
}

int wifi(CliSession &session)
{
    // --ssid is checked before the password is read, so a missing name never prompts.
    if (!session.isSet(QStringLiteral("ssid")))
        return session.usageError(QStringLiteral("wifi needs --ssid SSID"));
    QString error;
    const QString file = session.value(QStringLiteral("password-file"));
    // An empty --password-file counts the same as none: standard input is read.
    const std::optional<QString> password =
        file.isEmpty() ? PasswordInput::fromStandardInput(&error) : PasswordInput::fromFile(file, &error);
    // An unreadable password is a usage error, and nothing is sent.
    if (!password)
        return session.usageError(QStringLiteral("cannot read the password: %1").arg(error));
    return session.sendCommand(DeviceCommand::wifi,
                               DeviceCommand::wifiArguments(session.value(QStringLiteral("ssid")), *password));
}

int flash(CliSession &session)
{
    if (!session.isSet(QStringLiteral("image")))
        return session.usageError(QStringLiteral("flash needs --image FILE"));
    // Checked, and made the working copy, before any device is looked for.
    const QString path = session.value(QStringLiteral("image"));
    QString sha256;
    // Every result of the image check is handled; only Written goes on, with the image digest in
    // sha256.
    switch (FirmwareImage::get_file_to_work(path, &sha256)) {
    case FirmwareImage::Result::NotBin:
        return session.usageError(QStringLiteral("'%1' is not a .bin file").arg(path));
    case FirmwareImage::Result::Rejected:
        return session.usageError(QStringLiteral("'%1' is refused: an image is a readable file in DOUT flash mode "
                                                 "of fewer than %2 bytes")
                                      .arg(path)
                                      .arg(FirmwareImage::imageLimit));
    case FirmwareImage::Result::NotWritten:
        // A failed write is a run failure, told on the side, not a usage error.
        session.tell(QStringLiteral("cannot write morva.bin in the current folder"));
        return Exit::failed;
    case FirmwareImage::Result::Written:
        break;
    }
    // The digest of the written copy goes with the flash so that each device can check what it
    // fetched.
    return session.flashImage(sha256);
}

// The shared tail of the device commands' summaries.
const QString devicesText = QStringLiteral(
    "Waits for the devices to be found (--wait), sends the command to each in turn, and prints one line per "
    "device: its ID, \"succeed\" or \"error\", and its reply (1: no usable reply). Every request and reply goes "
    "to log.txt in the current folder.");

} // namespace

const QVector<Subcommand> &Subcommand::all()
{
    // Each entry gives the name, synopsis, summary, accepted option names, leading argument texts,
    // whether device IDs follow, and the run function. It is built once on the first call, so
    // pointers returned by find stay valid for the program's life.
    static const QVector<Subcommand> table = {
        {"list", "[--json] [--wait SECONDS]",
         "Lists the devices found within the wait: ID, address, port, switch, startup, pulse, pulseWidth, rssi. "
         "A table, or with --json one JSON object per device per line.",
         {"json", "wait"}, {}, false, listDevices},
        {"watch", "[--json]",
         "Prints each device that comes (came), changes (changed) or goes (went), one line each as it happens, "
         "until interrupted.",
         {"json"}, {}, false, watchDevices},
        {"on", "ID... | --all", "Switches the relays on. " + devicesText, {"json", "wait", "all"}, {}, true, relayOn},
        {"off", "ID... | --all", "Switches the relays off. " + devicesText, {"json", "wait", "all"}, {}, true,
         relayOff},
        {"startup", "on|off|stay ID... | --all", "Sets the power-on state. " + devicesText,
         {"json", "wait", "all"}, {"on|off|stay"}, true, startup},
        {"pulse", "on|off [--width MS] ID... | --all",
         "Sets inching (pulse) on or off and its width. Inching off without --width sends 500 ms. " + devicesText,
         {"json", "wait", "all", "width"}, {"on|off"}, true, pulse},
        {"info", "ID... | --all", "Asks for device information. " + devicesText, {"json", "wait", "all"}, {}, true,
         deviceInfo},
        {"signal", "ID... | --all", "Asks for the signal strength. " + devicesText, {"json", "wait", "all"}, {},
         true, signalStrength},
        {"wifi", "--ssid SSID [--password-file FILE] ID... | --all",
         "Moves the devices to another Wi-Fi network. The password is the first line of FILE or, without "
         "--password-file, of standard input; the request log shows it as eight asterisks. " + devicesText,
         {"json", "wait", "all", "ssid", "password-file"}, {}, true, wifi},
        {"flash", "--image FILE ID... | --all",
         QStringLiteral("Flashes a firmware image into the devices, as the window's flash dialog does: checks the "
                        "image (its name holds \".bin\", DOUT flash mode, fewer than %1 bytes), copies it to "
                        "morva.bin in the current folder, serves it from this PC and has each device fetch it and "
                        "check its SHA-256, at most 8 at a time. Each device's progress goes to standard error; when "
                        "it ends, one line on standard output: its ID, \"succeed\" or \"error\", and its reply: "
                        "its final report {\"error\": CODE}, its answer when it refused the update, or 1 when no "
                        "report came. Every request goes to log.txt in the current folder.")
             .arg(FirmwareImage::imageLimit),
         {"json", "wait", "all", "image"}, {}, true, flash},
    };
    return table;
}

const Subcommand *Subcommand::find(const QString &name)
{
    // A linear search by exact name; nullptr when none matches, e.g. for an empty or misspelt
    // name.
    for (const Subcommand &subcommand : all()) {
        if (subcommand.name == name)
            return &subcommand;
    }
    return nullptr;
}

QCommandLineOption Subcommand::option(const QString &name)
{
    // The first name of each option is what table entries list; a third text, when given, makes
    // the option take a value.
    static const QVector<QCommandLineOption> options = {
        {"json", "One JSON object a line."},
        {"wait", "How long to look for the devices (default 2).", "SECONDS"},
        {"all", "Every device found within the wait."},
        {"width", QStringLiteral("Inching width in milliseconds, %1 to %2 in steps of %3.")
                      .arg(InchingDuration::minimum)
                      .arg(InchingDuration::maximum)
                      .arg(InchingDuration::step),
         "MS"},
        {"ssid", "Name of the network to join.", "SSID"},
        {"password-file", "Read the password from FILE, not from standard input.", "FILE"},
        {"image", "The firmware image to flash.", "FILE"},
    };
    for (const QCommandLineOption &option : options) {
        if (option.names().first() == name)
            return option;
    }
    // Every option name used in the table is in this list, so an unknown name is a programming
    // error.
    Q_UNREACHABLE();
}
