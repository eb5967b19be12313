// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "byterange.h"

#include <QList>
#include <QString>
#include <memory>

class PartitionScan;
struct FoundVolume;
class VolumeUsage;

// Learns which bytes of a disk image carry data from the image's own partition table and file
// systems, while the image passes once, in order, and tells for each piece as it passes which of
// its bytes must reach the card. Nothing is looked up later and nothing waits: a verdict rests only
// on structures that passed whole before the bytes it is about, and where it cannot, the bytes are
// used. So the caller writes the used ranges of a piece and drops the rest at once; no bytes are
// held, and the verdicts (before ranges are joined, see joinGap) do not depend on how the image is
// cut into pieces. The look-behind is nil: a piece's verdict is final when feed() returns.
//
// Used: everything outside a partition the map reads (the tables, gaps before and between
// partitions, extended partitions' chains, partitions of other types such as swap, a partition
// whose contents are neither FAT nor ext), and inside a FAT or ext file system what it uses
// (fatusage.h, extusage.h). Bytes past a file system's end inside its partition are not used. The
// first sector is always used, and verdicts change only at multiples of 512 bytes from a
// partition's start.
//
// The map must see the image as it reaches the card: where files are put into a FAT partition on
// the way, feed the map with the bytes after that step (after the ROM patcher), so its new clusters
// are in the FAT the map reads. That step releases the partition's FAT only after patching it, and
// lays its writes to later clusters over the bytes as they pass, so its output is the final image
// in order, which is all the map needs.
//
// Memory: the structures being collected (a table, a descriptor block, a bitmap in passing), the
// bits of every ext bitmap and FAT that passed (a few hundred KiB for a 2 GiB image), and the used
// ranges, which joining ranges closer than joinGap keeps few where pieces are a MiB or more.
class BlockMap
{
public:
    static constexpr qint64 defaultJoinGap = 64 * 1024;

    explicit BlockMap(qint64 joinGap = defaultJoinGap);
    ~BlockMap();
    Q_DISABLE_COPY(BlockMap)

    // Takes the image's bytes [offset, offset + size), which must follow what passed before, and
    // returns the parts of exactly these bytes that carry data, in order, as absolute ranges of the
    // image. Used ranges less than joinGap apart inside the piece are returned as one.
    // An offset that is not the end of what passed is a fault of the caller: every byte of the
    // piece is then called used and the map stays as it was.
    QList<ByteRange> feed(qint64 offset, const char *data, qint64 size);
    QList<ByteRange> feed(qint64 offset, const QByteArray &bytes)
    {
        return feed(offset, bytes.constData(), bytes.size());
    }

    // How many bytes have passed.
    qint64 passed() const { return position; }
    // Every range called used so far, ordered and joined where they touch.
    const QList<ByteRange> &usedRanges() const { return used; }
    qint64 usedBytes() const { return usedTotal; }
    // How many partitions' file systems the map reads.
    int readableVolumes() const;
    // One line for the log: how many ranges, how much of the image is in use.
    QString summary() const;

private:
    qint64 nextChange(qint64 pos) const;
    void decide(qint64 from, qint64 to, QList<ByteRange> &ranges) const;
    void deliver(qint64 offset, const char *data, qint64 size);
    void addVolume(const FoundVolume &found);
    const VolumeUsage *volumeAt(qint64 pos, qint64 *regionEnd) const;

    struct Volume;
    const qint64 gap;
    std::unique_ptr<PartitionScan> table;
    std::vector<Volume> volumes; // ordered by begin, not overlapping
    qint64 position = 0;
    QList<ByteRange> used;
    qint64 usedTotal = 0;
};
