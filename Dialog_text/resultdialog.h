#pragma once

#include "deviceresult.h"

#include <QDialog>

// The results of a batch run: per device its ID, "succeed" or "error", and
// the result as one line of JSON. A top-level window; the caller shows it.
class resultDialog : public QDialog
{
    Q_OBJECT

public:
    explicit resultDialog(const DeviceResults &results);
};
