#pragma once

#include <QString>

// Texts from the LAN (a device's ID, a value it reports) and names the user
// types, made fit to show in one line of a cell, a list or a label: they
// are shown, never obeyed.
namespace DisplayText {

// `text` with every control character, line or paragraph separator,
// direction control (overrides, embeddings, isolates, marks) and unpaired
// surrogate replaced by U+FFFD; everything else as it is. Show the result
// as plain text.
QString plain(const QString &text);

} // namespace DisplayText
