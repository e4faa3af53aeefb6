#pragma once

#include <QStringList>

class QGridLayout;

// Every widget of a grid, one line each in row-major order:
// "row,column rowSpanxcolumnSpan ClassName objectName text", so that a test
// compares a whole dialog layout with one list.
QStringList gridCells(const QGridLayout *grid);
