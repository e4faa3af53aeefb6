#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The image a user chose, checked and made the working copy `morva.bin`
// that the download server hands out, with its SHA-256.
class FirmwareImage
{
public:
    enum class Result {
        NotBin,      // the path does not name a .bin file
        Rejected,    // not a regular file, unreadable, too large or not DOUT
        NotWritten,  // accepted, but `morva.bin` could not be replaced
        Written,
    };

    // An image must be smaller than this many bytes.
    static constexpr qint64 imageLimit = 508000;

    // Checks the path, then the file at `path`, and replaces `morva.bin` with it whole or
    // not at all; on success gives the digest in `sha256` as 64 lower-case
    // hexadecimal digits.
    static Result get_file_to_work(const QString &path, QString *sha256);

private:
    static std::optional<QByteArray> readImage(const QString &path);
    static bool writeWorkingCopy(const QByteArray &bytes);
};
