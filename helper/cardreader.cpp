// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardreader.h"

#include "cardwrite.h"
#include "fail.h"
#include "writehelper.h"

#include <QByteArray>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Direct I/O wants buffer, offset and length in whole logical blocks; 4 KiB covers the usual ones.
constexpr qint64 minimumAlignment = 4096;

qint64 roundUp(qint64 value, qint64 step)
{
    return (value + step - 1) / step * step;
}

qint64 blockDeviceSize(int fd)
{
    quint64 size = 0;
    return ::ioctl(fd, BLKGETSIZE64, &size) == 0 ? qint64(size) : -1;
}

} // namespace

CardReader::CardReader(int heldFd, const QString &cardPath)
    : held(heldFd), devicePath(cardPath), buffer(nullptr, ::free)
{}

CardReader::~CardReader()
{
    if (fd >= 0)
        ::close(fd);
}

bool CardReader::open(QString *error)
{
    if (!reopen(error))
        return false;
    if (!isSameCard())
        return fail(error, QStringLiteral("Prüfung fehlgeschlagen: Unter %1 ist nicht mehr die Karte, die "
                                          "beschrieben wurde. Bitte die Auswahl prüfen und die Karte neu "
                                          "beschreiben.")
                               .arg(devicePath));
    struct stat status;
    const bool blockDevice = ::fstat(fd, &status) == 0 && S_ISBLK(status.st_mode);
    int logicalBlock = 0;
    if (blockDevice && ::ioctl(fd, BLKSSZGET, &logicalBlock) == 0)
        alignment = qMax(minimumAlignment, qint64(logicalBlock));
    void *memory = nullptr;
    if (::posix_memalign(&memory, size_t(alignment), size_t(roundUp(chunkSize, alignment))) != 0)
        return fail(error, deviceError("Zum Prüfen kann %1 nicht geöffnet werden: %2", devicePath, ENOMEM));
    buffer.reset(static_cast<char *>(memory));
    if (blockDevice && !direct) {
        // Read from the medium, not from what the kernel still holds in memory.
        ::ioctl(fd, BLKFLSBUF, 0);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    return true;
}

// A second open of the very file the held descriptor has, for reading: no name is looked up
// again. Directly where the target takes it; EINVAL says it does not.
bool CardReader::reopen(QString *error)
{
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(held);
    fd = ::open(path.constData(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    direct = fd >= 0;
    if (fd < 0 && errno == EINVAL)
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 ||
           fail(error, deviceError("Zum Prüfen kann %1 nicht geöffnet werden: %2", devicePath, errno));
}

// The held descriptor names a device number or an inode; reopened, it must be the same one, and a
// disk of the same size.
bool CardReader::isSameCard() const
{
    struct stat heldStatus, readStatus;
    if (::fstat(held, &heldStatus) != 0 || ::fstat(fd, &readStatus) != 0 ||
        (heldStatus.st_mode & S_IFMT) != (readStatus.st_mode & S_IFMT))
        return false;
    if (!S_ISBLK(heldStatus.st_mode))
        return heldStatus.st_dev == readStatus.st_dev && heldStatus.st_ino == readStatus.st_ino;
    return heldStatus.st_rdev == readStatus.st_rdev && blockDeviceSize(held) == blockDeviceSize(fd);
}

bool CardReader::read(qint64 offset, qint64 length, QByteArrayView *data, QString *error)
{
    // Whole blocks, as direct I/O wants them; what lies beyond the length is not looked at.
    const qint64 wanted = roundUp(length, alignment);
    qint64 done = 0;
    while (done < length) {
        const ssize_t count = readRetrying(fd, buffer.get() + done, wanted - done, offset + done);
        if (count < 0) {
            const int errorNumber = errno; // before building the text, which may allocate
            return fail(error,
                        QStringLiteral("Lesefehler beim Prüfen: %1").arg(systemErrorText(errorNumber)));
        }
        if (count == 0)
            return fail(error,
                        QStringLiteral("Das Gerät liefert beim Prüfen weniger Daten als geschrieben wurden"));
        done += count;
    }
    *data = QByteArrayView(buffer.get(), length);
    return true;
}
