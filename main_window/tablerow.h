#pragma once

#include <QString>

// One row of the device table, kept per Device ID.
struct TableRow
{
    QString usr_name;          // display name, at first the Device ID
    int line_num = 0;          // 0-based table row
    bool select_state = false;
};
