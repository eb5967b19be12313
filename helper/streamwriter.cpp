// SPDX-License-Identifier: GPL-3.0-or-later
#include "streamwriter.h"

#include "cardreader.h"
#include "cardwrite.h"
#include "descriptor.h"
#include "fail.h"
#include "germannumber.h"

#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>
#include <xxhash.h>

namespace {

bool sameDigest(const XXH128_hash_t &a, const XXH128_hash_t &b)
{
    return XXH128_isEqual(a, b) != 0;
}

// A second open of the very file the descriptor holds, for reading: no name is looked up again.
int reopenForReading(int fd)
{
    return ::open(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), O_RDONLY | O_CLOEXEC);
}

// Reads up to length bytes at the offset; fewer only where the file ends. -1 on an error.
qint64 readFully(int fd, char *data, qint64 length, qint64 offset)
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t count = readRetrying(fd, data + done, length - done, offset + done);
        if (count <= 0)
            return count < 0 ? -1 : done;
        done += count;
    }
    return done;
}

} // namespace

CardOutcome::State StreamWriter::state() const
{
    using CardOutcome::State;
    if (!touched())
        return State::Untouched;
    if (tableMayShow)
        return State::Misleading;
    return headPlaced ? State::Unverified : State::Unfinished;
}

QString withdrawnText()
{
    return QStringLiteral("Das Schreiben wurde abgebrochen, das Image wird nicht verwendet.");
}

bool StreamWriter::failed(CardOutcome::Kind failure, const QString &text)
{
    kind = failure;
    return fail(error, text);
}

// The first image byte: from here on the card is changed, and its first MiB is zero until the end.
// What the card held there stays behind an image smaller than that, as in the file form.
bool StreamWriter::begin()
{
    if (events.writing)
        events.writing();
    head = QByteArray(headSize, '\0');
    XXH3_128bits_reset(chunkDigest.get());
    const Descriptor reader(reopenForReading(card));
    cardHeadSize = reader.isOpen() ? readFully(reader.get(), head.data(), headSize, 0) : -1;
    if (cardHeadSize < 0)
        return failed(CardOutcome::Kind::Write, deviceError("Lesefehler auf %1: %2", devicePath, errno));
    const QByteArray zeros(cardHeadSize, '\0');
    int errorNumber = 0;
    if (!writeAll(card, zeros.constData(), cardHeadSize, 0, &errorNumber))
        return failedWrite(errorNumber);
    if (::fdatasync(card) != 0)
        return failedWrite(errno);
    return true;
}

bool StreamWriter::add(QByteArrayView data)
{
    if (!touched() && !begin())
        return false;
    while (!data.isEmpty()) {
        const qint64 taken = qMin(qint64(data.size()), chunkSize - filled);
        if (!place(data.first(taken)))
            return false;
        data = data.sliced(taken);
        if (filled == chunkSize && !endChunk())
            return false;
    }
    return true;
}

// A piece within one chunk: its part inside the first MiB goes to memory, the card keeps zeros there.
bool StreamWriter::place(QByteArrayView piece)
{
    XXH3_128bits_update(chunkDigest.get(), piece.data(), size_t(piece.size()));
    const qint64 offset = chunkStart + filled;
    const qint64 inHead = qBound(qint64(0), headSize - offset, qint64(piece.size()));
    if (inHead > 0)
        std::memcpy(head.data() + offset, piece.data(), size_t(inHead));
    filled += piece.size();
    return writeBlocks(piece.sliced(inHead));
}

// Writes whole blocks only, each at its place behind the first MiB: an unaligned end waits for the
// next piece, so the kernel never has to read a block from the card to complete it.
bool StreamWriter::writeBlocks(QByteArrayView data)
{
    if (!partialBlock.isEmpty()) {
        const qint64 taken = qMin(qint64(data.size()), blockSize - partialBlock.size());
        partialBlock.append(data.first(taken));
        data = data.sliced(taken);
        if (partialBlock.size() < blockSize)
            return true;
        if (!writeOut(partialBlock))
            return false;
        partialBlock.clear();
    }
    const qint64 whole = data.size() / blockSize * blockSize;
    if (whole > 0 && !writeOut(data.first(whole)))
        return false;
    partialBlock.append(data.sliced(whole));
    return true;
}

bool StreamWriter::writeOut(QByteArrayView bytes)
{
    int errorNumber = 0;
    if (!writeAll(card, bytes.data(), bytes.size(), writtenEnd, &errorNumber))
        return failedWrite(errorNumber);
    writtenEnd += bytes.size();
    return true;
}

// A whole chunk is in: its digest is kept, and it starts on its way to the medium while the one
// before it is waited for.
bool StreamWriter::endChunk()
{
    digests.push_back(XXH3_128bits_digest(chunkDigest.get()));
    XXH3_128bits_reset(chunkDigest.get());
    int errorNumber = 0;
    if (!writeBack(card, previousStart, chunkStart, chunkStart + filled, &errorNumber))
        return failedWrite(errorNumber);
    previousStart = chunkStart;
    chunkStart += filled;
    filled = 0;
    if (events.progress)
        events.progress("write", chunkStart, qMax(announcedSize, qint64(0)));
    return true;
}

// A pulled card fails its writes too: that is said as such, not as a fault of the medium.
bool StreamWriter::failedWrite(int errorNumber)
{
    QString gone;
    if (blockDevice && !cardAnswers(card, devicePath, &gone))
        return failed(CardOutcome::Kind::Gone, gone);
    return failed(CardOutcome::Kind::Write, deviceError("Schreibfehler auf %1: %2", devicePath, errorNumber));
}

bool StreamWriter::forceOut()
{
    if (::fdatasync(card) == 0)
        return true;
    return failed(CardOutcome::Kind::Write,
                  deviceError("Zurückschreiben auf %1 fehlgeschlagen: %2", devicePath, errno));
}

// The go-ahead taken back: the card keeps what it has, and *error says why the write ended.
bool StreamWriter::withdrawn(const QString &text)
{
    return events.withdrawn && events.withdrawn() && !failed(CardOutcome::Kind::Withdrawn, text);
}

bool StreamWriter::finish()
{
    if (withdrawn(withdrawnText()))
        return false;
    if (!partialBlock.isEmpty() && !writeOut(partialBlock))
        return false;
    if (filled > 0 && !endChunk())
        return false;
    if (!forceOut())
        return false;
    int errorNumber = 0;
    if (!writeFirstMiB(card, head.constData(), qMax(qMin(chunkStart, headSize), cardHeadSize), &errorNumber,
                       &tableMayShow))
        return failedWrite(errorNumber);
    headPlaced = true;
    if (blockDevice)
        ::ioctl(card, BLKFLSBUF, 0);
    return true;
}

// Reads each chunk back from the card itself and compares its digest with the one kept.
bool StreamWriter::verify()
{
    const qint64 size = chunkStart;
    CardReader reader(card, devicePath, size);
    kind = CardOutcome::Kind::ReadBack;
    if (!reader.open(error))
        return false;
    for (size_t index = 0; index < digests.size(); ++index) {
        const qint64 start = qint64(index) * chunkSize;
        const qint64 end = qMin(start + chunkSize, size);
        XXH3_128bits_reset(chunkDigest.get());
        for (qint64 offset = start; offset < end;) {
            if (withdrawn(QStringLiteral("Das Zurücklesen wurde abgebrochen.")))
                return false;
            QByteArrayView data;
            if (!reader.next(&data, error))
                return false;
            XXH3_128bits_update(chunkDigest.get(), data.data(), size_t(data.size()));
            offset += data.size();
        }
        if (!sameDigest(XXH3_128bits_digest(chunkDigest.get()), digests[index]))
            return failed(
                CardOutcome::Kind::Mismatch,
                QStringLiteral("Prüfung fehlgeschlagen: Die Daten auf der Karte stimmen ab %1 nicht mit "
                               "dem Image überein (Karte defekt?)")
                    .arg(germanSize(start)));
        if (events.progress)
            events.progress("verify", end, size);
    }
    return true;
}
