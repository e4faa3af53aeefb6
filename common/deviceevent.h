#pragma once

#include "devicestatus.h"

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

#include <variant>

// The texts that discovery sends the main window, one event each.
//
// Update: four lines joined by LF, none at the end: the Device ID, the dotted
// IPv4 address, the decimal port, and the TXT properties as a one-line JSON
// object of strings. Removal: the Device ID, LF, "DEL".
namespace DeviceEvent {

using TxtEntries = QVector<QPair<QByteArray, QByteArray>>;

QString updateText(const QString &id, const QString &ip, quint16 port, const TxtEntries &txt);
QString removalText(const QString &id);

// The Device ID within a full service instance name: its characters 8 to 17.
QString deviceIdOf(const QString &instanceName);

struct Update
{
    QString id;
    DeviceStatus status;
};

struct Removal
{
    QString id;
};

// An event that cannot be decoded is Invalid and must be dropped whole.
struct Invalid
{
};

using Parsed = std::variant<Invalid, Update, Removal>;

Parsed parse(const QString &text);

} // namespace DeviceEvent
