#pragma once

#include "devicestatusmap.h"

#include <QStringList>

#include <functional>

#include <nlohmann/json.hpp>

// One command sent to a list of devices by the window's own worker, with
// the results printed one line per device as they come. A device that
// gets no result (it left before its turn) is printed as failed: a device
// that was not reached never looks like a success.
class CommandRun
{
public:
    using Printer = std::function<void(const QString &line)>;

    CommandRun(const DeviceStatusMap &map, bool json, Printer print);

    // Runs the event loop until the worker has ended. True when every
    // device succeeded.
    bool run(const QStringList &ids, int command_num, const nlohmann::ordered_json &command_vrg);

private:
    const DeviceStatusMap &map;
    const bool json;
    const Printer print;
};
