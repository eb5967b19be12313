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

CardReader::CardReader(int heldFd, const QString &cardPath, qint64 bytes)
    : held(heldFd), devicePath(cardPath), size(bytes), memory(nullptr, ::free)
{}

CardReader::~CardReader()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        changed.notify_all();
    }
    if (ahead.joinable())
        ahead.join();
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
    const qint64 bufferSize = roundUp(pieceSize, alignment);
    void *buffers = nullptr;
    if (::posix_memalign(&buffers, size_t(alignment), size_t(2 * bufferSize)) != 0)
        return fail(error, deviceError("Zum Prüfen kann %1 nicht geöffnet werden: %2", devicePath, ENOMEM));
    memory.reset(static_cast<char *>(buffers));
    reads[0].buffer = memory.get();
    reads[1].buffer = memory.get() + bufferSize;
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

bool CardReader::next(QByteArrayView *data, QString *error)
{
    if (!ahead.joinable())
        ahead = std::thread(&CardReader::readAhead, this);
    const Read *read = nullptr;
    {
        std::unique_lock lock(mutex);
        released = taken; // the piece handed out last time is done with
        changed.notify_all();
        changed.wait(lock, [this] { return finished > taken; });
        read = &reads[taken % 2];
        ++taken;
    }
    if (read->errorNumber != 0)
        return fail(
            error, QStringLiteral("Lesefehler beim Zurücklesen: %1").arg(systemErrorText(read->errorNumber)));
    if (read->done < read->length)
        return fail(
            error, QStringLiteral("Die Karte liefert beim Zurücklesen weniger Daten als geschrieben wurden"));
    *data = QByteArrayView(read->buffer, read->length);
    return true;
}

// The reader's own thread: one piece after the other, each as soon as a buffer is free, so the
// card is asked for the next piece the moment it has delivered one. Ends at the first fault.
void CardReader::readAhead()
{
    for (qint64 index = 0; index * pieceSize < size; ++index) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this, index] { return stopping || index < released + 2; });
            if (stopping)
                return;
        }
        Read &read = reads[index % 2];
        read.offset = index * pieceSize;
        read.length = qMin(pieceSize, size - read.offset);
        readInto(read);
        const std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
        if (read.errorNumber != 0 || read.done < read.length)
            return;
    }
}

// Reads whole blocks, as direct I/O wants them; what lies beyond the length is not looked at.
void CardReader::readInto(Read &read) const
{
    const qint64 wanted = roundUp(read.length, alignment);
    read.done = 0;
    read.errorNumber = 0;
    while (read.done < read.length) {
        const ssize_t count =
            readRetrying(fd, read.buffer + read.done, wanted - read.done, read.offset + read.done);
        if (count <= 0) {
            read.errorNumber = count < 0 ? errno : 0;
            return;
        }
        read.done += count;
    }
}
