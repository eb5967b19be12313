// SPDX-License-Identifier: GPL-3.0-or-later
#include "blockmap.h"

#include "germannumber.h"
#include "partitionscan.h"
#include "volumeusage.h"

#include <algorithm>

struct BlockMap::Volume
{
    qint64 begin = 0;
    qint64 end = 0;
    std::unique_ptr<VolumeUsage> usage; // none once another partition overlaps it
};

BlockMap::BlockMap(qint64 joinGap) : gap(joinGap), table(std::make_unique<PartitionScan>())
{}

BlockMap::~BlockMap() = default;

QList<ByteRange> BlockMap::feed(qint64 offset, const char *data, qint64 size)
{
    QList<ByteRange> ranges;
    if (size <= 0)
        return ranges;
    if (offset != position) {
        ranges.append(ByteRange{offset, size});
        return ranges;
    }
    const qint64 end = offset + size;
    while (position < end) {
        const qint64 from = position;
        position = qMin(end, nextChange(from));
        decide(from, position, ranges);
        deliver(from, data + (from - offset), position - from);
    }
    for (const ByteRange &range : std::as_const(ranges)) {
        appendRange(used, range);
        usedTotal += range.length;
    }
    return ranges;
}

qint64 BlockMap::nextChange(qint64 pos) const
{
    qint64 next = table->nextChange();
    for (const Volume &volume : volumes)
        if (volume.usage && volume.end > pos)
            next = qMin(next, volume.usage->nextChange(pos));
    return qMax(next, pos + 1);
}

void BlockMap::decide(qint64 from, qint64 to, QList<ByteRange> &ranges) const
{
    for (qint64 pos = from; pos < to;) {
        qint64 regionEnd = to;
        const VolumeUsage *usage = volumeAt(pos, &regionEnd);
        const UsageRun run = usage ? usage->usageAt(pos, regionEnd) : UsageRun{true, regionEnd};
        const qint64 runEnd = qBound(pos + 1, run.end, regionEnd);
        if (run.used)
            appendRange(ranges, ByteRange{pos, runEnd - pos}, gap);
        pos = runEnd;
    }
}

// The volume whose file system decides the byte at pos, and where its say ends (at most
// *regionEnd); none where the byte lies outside every such volume, up to the next one.
const VolumeUsage *BlockMap::volumeAt(qint64 pos, qint64 *regionEnd) const
{
    for (const Volume &volume : volumes) {
        if (!volume.usage || volume.end <= pos)
            continue;
        if (volume.begin > pos) {
            *regionEnd = qMin(*regionEnd, volume.begin);
            return nullptr;
        }
        *regionEnd = qMin(*regionEnd, volume.end);
        return volume.usage.get();
    }
    return nullptr;
}

void BlockMap::deliver(qint64 offset, const char *data, qint64 size)
{
    for (Volume &volume : volumes)
        if (volume.usage && volume.end > offset)
            volume.usage->take(offset, data, size);
    for (const FoundVolume &found : table->take(offset, data, size))
        addVolume(found);
}

// A partition that starts where the bytes have passed already, or that overlaps another, is read
// by nobody: all of it is used, and so is the other's overlapping part from now on. A bare volume
// is found only after its first bytes passed, which it is given again.
void BlockMap::addVolume(const FoundVolume &found)
{
    const qint64 begin = found.begin;
    const qint64 end = found.end;
    bool overlaps = false;
    for (Volume &volume : volumes) {
        if (volume.begin < end && begin < volume.end) {
            volume.usage.reset();
            overlaps = true;
        }
    }
    Volume added{begin, end, nullptr};
    if (!overlaps && begin + found.passedHead.size() >= position) {
        added.usage = std::make_unique<VolumeUsage>(begin, end);
        if (!found.passedHead.isEmpty())
            added.usage->take(begin, found.passedHead.constData(), found.passedHead.size());
    }
    const auto at = std::upper_bound(volumes.begin(), volumes.end(), begin,
                                     [](qint64 value, const Volume &volume) { return value < volume.begin; });
    volumes.insert(at, std::move(added));
}

int BlockMap::readableVolumes() const
{
    return int(std::count_if(volumes.begin(), volumes.end(), [](const Volume &volume) {
        return volume.usage && volume.usage->isUnderstood();
    }));
}

QString BlockMap::summary() const
{
    return QStringLiteral("Belegte Bereiche des Images: %1 Bereiche, %2 in Gebrauch von %3")
        .arg(germanNumber(double(used.size()), 0), germanSize(usedTotal), germanSize(position));
}
