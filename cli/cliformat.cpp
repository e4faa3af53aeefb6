/*
 * Turns device statuses and command results into the lines tesk-cli prints, either as aligned text
 * or as one JSON object per line. The fields array fixes the column order, and cells yields one
 * string per field in that same order, so the table header, its rows and the event lines all index
 * both by the same column number. JSON output is built with deviceJson and written through
 * writeJson.
 */
#include "cliformat.h"

#include "jsonwriter.h"

#include <algorithm>

namespace CliFormat {

namespace {

// The fields of a device, in the order of every form.
const char *const fields[] = {"id", "ip", "port", "switch", "startup", "pulse", "pulseWidth", "rssi"};
// Eight columns; the header, cells and every per-column loop depend on this count matching the
// length of cells' list.
constexpr int columnCount = int(std::size(fields));
// Indexed by int(Event), so its order must follow the enum: Came, Changed, Went.
const char *const eventNames[] = {"came", "changed", "went"};

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

QString json(const nlohmann::ordered_json &value)
{
    return QString::fromStdString(writeJson(value));
}

QStringList cells(const QString &id, const DeviceStatus &status)
{
    return {id, status.ip, status.port, onOff(status.switch_on), status.startup, onOff(status.pulse),
            jsonText(status.pulseWidth), jsonText(status.rssi)};
}

QString joined(const QStringList &row, const QVector<int> &widths)
{
    QString line;
    // Every cell but the last is padded to its column's width plus two spaces, so a line carries
    // no trailing blanks; with a width of 2, "ID" becomes "ID  ".
    for (int i = 0; i < row.size(); ++i)
        line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
    return line;
}

} // namespace

nlohmann::ordered_json deviceJson(const QString &id, const DeviceStatus &status)
{
    return {{"id", id.toStdString()},
            {"ip", status.ip.toStdString()},
            {"port", status.port.toInt()},
            {"switch", onOff(status.switch_on).toStdString()},
            {"startup", status.startup.toStdString()},
            {"pulse", onOff(status.pulse).toStdString()},
            {"pulseWidth", status.pulseWidth},
            {"rssi", status.rssi}};
}

QStringList deviceTable(const Listed &devices)
{
    QStringList header;
    for (const char *field : fields)
        header << QString::fromLatin1(field).toUpper();
    QVector<QStringList> rows{header};
    for (const auto &[id, status] : devices)
        rows << cells(id, status);
    // Widths include the header row, so a column of short values is still as wide as its name,
    // e.g. 10 for PULSEWIDTH.
    QVector<int> widths(columnCount, 0);
    for (const QStringList &row : rows) {
        for (int i = 0; i < columnCount; ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    QStringList lines;
    for (const QStringList &row : rows)
        lines << joined(row, widths);
    return lines;
}

QStringList deviceJsonLines(const Listed &devices)
{
    QStringList lines;
    for (const auto &[id, status] : devices)
        lines << json(deviceJson(id, status));
    return lines;
}

QString eventLine(Event event, const QString &id, const DeviceStatus &status, bool asJson)
{
    const char *name = eventNames[int(event)];
    if (asJson) {
        // ordered_json keeps insertion order, so "event" comes first and update appends the device
        // fields after it.
        nlohmann::ordered_json line = {{"event", name}};
        if (event == Event::Went)
            line["id"] = id.toStdString();
        else
            line.update(deviceJson(id, status));
        return json(line);
    }
    if (event == Event::Went)
        return QStringLiteral("%1 %2").arg(QLatin1String(name), id);
    const QStringList values = cells(id, status);
    QString line = QStringLiteral("%1 %2 %3 %4").arg(QLatin1String(name), values[0], values[1], values[2]);
    for (int i = 3; i < columnCount; ++i)
        line += QStringLiteral(" %1=%2").arg(QLatin1String(fields[i]), values[i]);
    return line;
}

QString resultLine(const QString &id, const DeviceResult &result, bool asJson)
{
    const char *status = succeeded(result) ? "succeed" : "error";
    if (asJson)
        return json({{"id", id.toStdString()}, {"status", status}, {"reply", result}});
    return QStringLiteral("%1 %2 %3").arg(id, QLatin1String(status), json(result));
}

} // namespace CliFormat
