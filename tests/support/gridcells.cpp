/*
 * Describes every widget of a grid layout as one text line and returns the lines sorted by row,
 * then column. Each line holds the cell's position and span, the widget's class and object name,
 * and its "text" property.
 */
#include "gridcells.h"

#include <QGridLayout>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <tuple>

QStringList gridCells(const QGridLayout *grid)
{
    struct Cell
    {
        int row, column;
        QString line;
    };
    QList<Cell> cells;
    // Items without a widget, such as spacers or nested layouts, are skipped.
    for (int i = 0; i < grid->count(); ++i) {
        QWidget *widget = grid->itemAt(i)->widget();
        if (!widget)
            continue;
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
        // A widget with no "text" property gives an empty last field.
        const QString line = QStringLiteral("%1,%2 %3x%4 %5 %6 %7")
                                 .arg(row).arg(column).arg(rowSpan).arg(columnSpan)
                                 .arg(widget->metaObject()->className(), widget->objectName(),
                                      widget->property("text").toString());
        cells.append(Cell{row, column, line});
    }
    // std::sort is not stable, so two widgets in the same cell may come out in either order.
    std::sort(cells.begin(), cells.end(), [](const Cell &a, const Cell &b) {
        return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    });
    QStringList lines;
    for (const Cell &cell : cells)
        lines.append(cell.line);
    return lines;
}
