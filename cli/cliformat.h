#pragma once

#include "deviceresult.h"
#include "devicestatus.h"

#include <QString>
#include <QVector>

#include <utility>

// What tesk-cli prints: devices, their comings and goings, and command
// results, each as readable text or as one JSON object a line. JSON goes
// through the one writer of request bodies, so it is pure ASCII.
namespace CliFormat {

using Listed = QVector<std::pair<QString, DeviceStatus>>;

nlohmann::ordered_json deviceJson(const QString &id, const DeviceStatus &status);

// A table with a header line, columns aligned; nothing but the header for
// no device.
QStringList deviceTable(const Listed &devices);
QStringList deviceJsonLines(const Listed &devices);

enum class Event { Came, Changed, Went };
// `status` is unused for Went.
QString eventLine(Event event, const QString &id, const DeviceStatus &status, bool json);

// "ID succeed REPLY" or "ID error REPLY", the reply as one line of JSON.
QString resultLine(const QString &id, const DeviceResult &result, bool json);

} // namespace CliFormat
