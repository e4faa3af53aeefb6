/*
 * Reads and clicks widgets that GUI tests find by type or object name; each function expects the
 * children it looks up to exist.
 */
#include "widgetprobe.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

namespace WidgetProbe {

int rowOf(const QTableWidget *table, const QString &id)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        // A cell with no item is passed over rather than compared.
        if (table->item(row, 0) && table->item(row, 0)->text() == id)
            return row;
    }
    return -1;
}

void press(QWidget *dialog, QDialogButtonBox::StandardButton button)
{
    // Uses the first QDialogButtonBox found among the dialog's children.
    dialog->findChild<QDialogButtonBox *>()->button(button)->click();
}

QString inchingShown(const QWidget *dialog)
{
    // For example "1 30 +0.5s ON" when minute shows 1, second 30, and both rb11 and rb01 are
    // checked.
    return QStringLiteral("%1 %2 %3 %4")
        .arg(dialog->findChild<QLineEdit *>("minute")->text(), dialog->findChild<QLineEdit *>("second")->text(),
             dialog->findChild<QRadioButton *>("rb11")->isChecked() ? "+0.5s" : "+0s",
             dialog->findChild<QRadioButton *>("rb01")->isChecked() ? "ON" : "OFF");
}

} // namespace WidgetProbe
