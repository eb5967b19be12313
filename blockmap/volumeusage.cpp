// SPDX-License-Identifier: GPL-3.0-or-later
#include "volumeusage.h"

#include "extusage.h"
#include "fatusage.h"

namespace {
// The head asked for is at most this long; a volume shorter than 2048 bytes asks for just its own
// length.
constexpr qint64 headSize = 2048; // a FAT boot sector, or an ext superblock after the boot block
}

VolumeUsage::VolumeUsage(qint64 begin, qint64 end) : first(begin), last(end), head(begin)
{
    // The head starts at begin and was built with begin as its passed point, so this request is
    // never refused as passed. If end is not above begin, the size is zero or less, nothing is
    // wanted and nothing arrives.
    head.want(begin, qMin(headSize, end - begin), 0);
}

qint64 VolumeUsage::nextChange(qint64 pos) const
{
    // Before a reader takes over, the only point of interest is the end of the head, where take
    // completes it; with nothing wanted this is the largest qint64.
    return reader ? reader->nextChange(pos) : head.nextArrival();
}

void VolumeUsage::take(qint64 offset, const char *data, qint64 size)
{
    if (reader) {
        reader->take(offset, data, size);
        return;
    }
    // Only one range is ever wanted from head, so at most one arrival comes. FAT is tried before
    // ext.
    for (const WantedBytes::Arrival &arrival : head.take(offset, data, size)) {
        reader = FatUsage::create(first, last, arrival.bytes);
        if (!reader)
            reader = ExtUsage::create(first, last, arrival.bytes);
        // The head bytes have already passed by, so the chosen reader is given them again from the
        // volume's start.
        if (reader)
            reader->take(first, arrival.bytes.constData(), arrival.bytes.size());
    }
}

UsageRun VolumeUsage::usageAt(qint64 pos, qint64 limit) const
{
    const qint64 stop = qMin(limit, last);
    // With no reader, everything from pos up to the smaller of limit and the volume's end counts
    // as one used run.
    if (!reader)
        return {true, stop};
    return reader->usageAt(pos, stop);
}
