#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The one JSON text form that goes to devices and into result messages:
// one line, ", " between members and items, ": " after a name, member order
// kept, pure ASCII (everything else as lower-case \u escapes, UTF-16
// surrogate pairs above U+FFFF), "/" left as it is, whole numbers plain and
// other numbers as the shortest text that reads back the same.
std::string writeJson(const nlohmann::ordered_json &value);
