#pragma once

#include "orderedmap.h"

#include <QString>

#include <nlohmann/json.hpp>

// What one device gives for one command: its reply object, or the failure
// result, the number 1, when no usable reply came.
using DeviceResult = nlohmann::ordered_json;

// Device ID to result, in order of arrival.
using DeviceResults = OrderedMap<QString, DeviceResult>;

// The result that a reply body gives: the reply if it is a JSON object,
// else the failure result.
DeviceResult resultOfReply(const QString &text);

// The command result message of one device: its ID, LF, the result as one
// line of JSON, LF.
QString resultMessage(const QString &id, const DeviceResult &result);

// A reply object whose "error" is the number zero.
bool succeeded(const DeviceResult &result);
