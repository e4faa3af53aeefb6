#pragma once

#include <QString>

#include <optional>

// Reads a Wi-Fi password from where no other user of the machine can see
// it: a file, or standard input (with the terminal's echo off when it is
// one). The password is the first line, without its line end.
namespace PasswordInput {

// Nothing when the file cannot be read; `error` then says why.
std::optional<QString> fromFile(const QString &fileName, QString *error);
std::optional<QString> fromStandardInput(QString *error);

} // namespace PasswordInput
