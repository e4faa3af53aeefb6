#include "simoptions.h"

#include "deviceidentity.h"

#include <QCommandLineParser>

namespace {

const struct {
    const char *name;
    Fault fault;
} faultNames[] = {
    {"slow", Fault::Slow},
    {"silent", Fault::Silent},
    {"notjson", Fault::NotJson},
    {"http500", Fault::Http500},
    {"refuse", Fault::Refuse},
    {"flap", Fault::Flap},
    {"reset", Fault::Reset},
    {"result404", Fault::Result404},
    {"result406", Fault::Result406},
    {"result409", Fault::Result409},
    {"result410", Fault::Result410},
};

const char description[] =
    "Simulates a fleet of relay switches in TESK mode on loopback addresses: each one announces "
    "itself by mDNS on the loopback interface only, answers the JSON commands over HTTP and can "
    "fetch a firmware image. With --interface the devices live on that interface instead, at "
    "addresses that it must already hold (a test LAN's host). Prints \"tesk-sim: N devices ready\" once all are published and "
    "serving; stops on SIGINT or SIGTERM, withdrawing its services.\n"
    "\n"
    "Fault kinds for --fault:\n"
    "  slow       replies after 2 s\n"
    "  silent     accepts requests, never answers\n"
    "  notjson    answers \"OK\" instead of JSON\n"
    "  http500    carries out commands, answers with status 500\n"
    "  refuse     never listens: connections are refused\n"
    "  flap       leaves mDNS and the network for 4 s every 14 s\n"
    "  reset      resets the firmware download connection half-way, then resumes\n"
    "  result404, result406, result409, result410\n"
    "             reports that code after a firmware download";

bool parseFault(const QString &text, QHash<int, FaultSet> &faults, int count)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    bool ok = false;
    const int index = parts.value(0).toInt(&ok);
    if (parts.size() != 2 || !ok || index < 0 || index >= count)
        return false;
    for (const auto &entry : faultNames) {
        if (parts[1] == QLatin1String(entry.name)) {
            faults[index].insert(entry.fault);
            return true;
        }
    }
    return false;
}

bool parseNumber(const QString &text, int low, int high, int &value)
{
    bool ok = false;
    value = text.toInt(&ok);
    return ok && value >= low && value <= high;
}

} // namespace

SimOptions::Parse SimOptions::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(description));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption countOption(QStringLiteral("count"),
        QStringLiteral("Number of devices, 1 to %1 (default 1).").arg(maxCount), QStringLiteral("N"));
    const QCommandLineOption addressOption(QStringLiteral("first-address"),
        QStringLiteral("Address of device 0 (default 127.0.0.2; in 127.0.0.0/8 on lo only); the next devices "
                       "take the following addresses in its /8 network, skipping those ending in .0 and .255."),
        QStringLiteral("IPV4"));
    const QCommandLineOption interfaceOption(QStringLiteral("interface"),
        QStringLiteral("Publish on interface NAME (default lo); other than lo, --first-address is needed and "
                       "every device address must be one of the interface's own."),
        QStringLiteral("NAME"));
    const QCommandLineOption indexOption(QStringLiteral("first-index"),
        QStringLiteral("Index of device 0 (default 0), which gives its ID and first state; fleets on several "
                       "hosts take disjoint ranges."),
        QStringLiteral("N"));
    const QCommandLineOption portOption(QStringLiteral("first-port"),
        QStringLiteral("HTTP port of device 0 (default 8081); device i listens on this port + i."),
        QStringLiteral("PORT"));
    const QCommandLineOption faultOption(QStringLiteral("fault"),
        QStringLiteral("Give device INDEX (0-based) the fault KIND (see below); repeatable."), QStringLiteral("INDEX:KIND"));
    const QCommandLineOption recordOption(QStringLiteral("record"),
        QStringLiteral("Append every request received to FILE, one JSON object a line: time, device, "
                       "method, path, body (text, or null when not UTF-8) and bodyBase64 (exact bytes)."),
        QStringLiteral("FILE"));
    const QCommandLineOption driftOption(QStringLiteral("drift"),
        QStringLiteral("Each device's rssi moves by 1 or 2 every SECONDS (default 5, 0 = never)."),
        QStringLiteral("SECONDS"));
    parser.addOptions({helpOption, countOption, interfaceOption, addressOption, indexOption, portOption, faultOption,
                       recordOption, driftOption});
    helpText = parser.helpText();

    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return Parse::Error;
    }
    if (parser.isSet(helpOption))
        return Parse::Help;
    if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first());
        return Parse::Error;
    }
    if (parser.isSet(countOption) && !parseNumber(parser.value(countOption), 1, maxCount, count)) {
        error = QStringLiteral("--count must be a number from 1 to %1").arg(maxCount);
        return Parse::Error;
    }
    if (parser.isSet(interfaceOption))
        interfaceName = parser.value(interfaceOption);
    const bool loopback = interfaceName == QLatin1String("lo");
    if (!loopback && !parser.isSet(addressOption)) {
        error = QStringLiteral("--interface %1 needs --first-address").arg(interfaceName);
        return Parse::Error;
    }
    if (parser.isSet(addressOption))
        firstAddress = QHostAddress(parser.value(addressOption));
    if (firstAddress.protocol() != QAbstractSocket::IPv4Protocol || firstAddress.isLoopback() != loopback
        || DeviceIdentity::addressForIndex(firstAddress, count - 1).isNull()) {
        error = loopback ? QStringLiteral("--first-address must leave room for every device inside 127.0.0.0/8")
                         : QStringLiteral("--first-address must be an IPv4 address off loopback that leaves room "
                                          "for every device inside its /8 network");
        return Parse::Error;
    }
    if (parser.isSet(indexOption)
        && !parseNumber(parser.value(indexOption), 0, maxFirstIndex, firstIndex)) {
        error = QStringLiteral("--first-index must be a number from 0 to %1").arg(maxFirstIndex);
        return Parse::Error;
    }
    int port = firstPort;
    if (parser.isSet(portOption) && !parseNumber(parser.value(portOption), 1, 65536 - count, port)) {
        error = QStringLiteral("--first-port must leave room for every device below 65536");
        return Parse::Error;
    }
    firstPort = quint16(port);
    if (parser.isSet(driftOption) && !parseNumber(parser.value(driftOption), 0, 3600, driftSeconds)) {
        error = QStringLiteral("--drift must be a number of seconds from 0 to 3600");
        return Parse::Error;
    }
    for (const QString &fault : parser.values(faultOption)) {
        if (!parseFault(fault, faults, count)) {
            error = QStringLiteral("bad --fault %1: want INDEX:KIND with 0 <= INDEX < count").arg(fault);
            return Parse::Error;
        }
    }
    recordFile = parser.value(recordOption);
    return Parse::Run;
}
