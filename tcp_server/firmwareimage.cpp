#include "firmwareimage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString workingCopy = QStringLiteral("morva.bin");
constexpr char doutFlashMode = 3;

} // namespace

FirmwareImage::Result FirmwareImage::get_file_to_work(const QString &path, QString *sha256)
{
    // Anywhere in the path, as the window has always taken it.
    if (!path.contains(QLatin1String(".bin")))
        return Result::NotBin;
    const std::optional<QByteArray> bytes = readImage(path);
    if (!bytes || bytes->size() >= imageLimit || bytes->size() < 3 || bytes->at(2) != doutFlashMode)
        return Result::Rejected;
    if (!writeWorkingCopy(*bytes))
        return Result::NotWritten;
    *sha256 = QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex());
    return Result::Written;
}

// A regular file only, and never more than one byte past the limit: a FIFO
// or a device would block the window or fill the memory. Opening without
// blocking keeps a FIFO without a writer from hanging here.
std::optional<QByteArray> FirmwareImage::readImage(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status = {};
    QByteArray bytes;
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    while (ok && bytes.size() <= imageLimit) {
        char buffer[65536];
        const qint64 wanted = qMin<qint64>(sizeof buffer, imageLimit + 1 - bytes.size());
        const ssize_t count = ::read(fd, buffer, size_t(wanted));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        bytes.append(buffer, int(count));
    }
    ::close(fd);
    return ok ? std::optional<QByteArray>(bytes) : std::nullopt;
}

// Written beside the old copy and renamed over it, so that a short write
// (a full disk) never leaves a cut image under the name.
bool FirmwareImage::writeWorkingCopy(const QByteArray &bytes)
{
    QSaveFile copy(workingCopy);
    return copy.open(QIODevice::WriteOnly) && copy.write(bytes) == bytes.size() && copy.commit();
}
