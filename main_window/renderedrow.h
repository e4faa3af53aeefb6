#pragma once

#include <QString>

#include <nlohmann/json.hpp>

// What one table row was last drawn from. A render leaves a row alone while
// the values it would draw it from stay the same.
struct RenderedRow
{
    bool drawn = false;
    QString id;
    QString usr_name;
    bool select_state = false;
    bool switch_on = false;
    QString startup;
    nlohmann::ordered_json rssi;

    // True when both draw the same cells.
    bool sameCells(const RenderedRow &other) const
    {
        return drawn == other.drawn && id == other.id && usr_name == other.usr_name
               && select_state == other.select_state && switch_on == other.switch_on
               && startup == other.startup && sameText(rssi, other.rssi);
    }

private:
    // Equal JSON values may still be written differently (-50 and -50.0).
    static bool sameText(const nlohmann::ordered_json &a, const nlohmann::ordered_json &b)
    {
        if (a.type() != b.type() || a != b)
            return false;
        return !a.is_number_float() || a.dump() == b.dump();
    }
};
