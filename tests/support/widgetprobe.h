#pragma once

#include <QDialogButtonBox>
#include <QString>

class QTableWidget;
class QWidget;

// Small reads and clicks that GUI tests of the window and its dialogs share.
namespace WidgetProbe {

// The table row whose first cell shows `id`, or -1.
int rowOf(const QTableWidget *table, const QString &id);

// Clicks one of the standard buttons of a dialog's button box.
void press(QWidget *dialog, QDialogButtonBox::StandardButton button);

// An inching dialog's fields and choices: "MINUTES SECONDS +0.5s|+0s ON|OFF".
QString inchingShown(const QWidget *dialog);

} // namespace WidgetProbe
