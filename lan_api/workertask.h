#pragma once

#include "devicestatusmap.h"

#include <QStringList>

#include <nlohmann/json.hpp>

// What a command worker is built from.
struct WorkerTask
{
    const DeviceStatusMap *info;          // the window's status map, read through its lock
    QStringList select_name_list;         // Device IDs, in order; the worker copies it
    int command_num;                      // 0 to 9
    nlohmann::ordered_json command_vrg;   // {"b": "null"} or {"command_vrg": {...arguments...}}
};
