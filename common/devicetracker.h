#pragma once

#include "devicestatusmap.h"

#include <QHash>
#include <QString>

// Applies discovery's event texts to a device status map, on the map
// owner's thread, and says what each one did to it.
class DeviceTracker
{
public:
    enum class Outcome {
        Ignored,   // undecodable, or the removal of a device not listed
        Repeated,  // the text last applied for a listed device, again
        Came,      // a device not listed until now
        Changed,   // a listed device's record is different now
        Unchanged, // a new text that decodes to the record held
        Went,      // a listed device was removed
    };

    struct Applied
    {
        Outcome outcome;
        QString id;
    };

    explicit DeviceTracker(DeviceStatusMap &map) : map(map) {}

    Applied apply(const QString &text);

private:
    DeviceStatusMap &map;
    // The update text that each listed device's record was decoded from.
    // Most events repeat it; their record is stored already.
    QHash<QString, QString> applied_texts;
};
