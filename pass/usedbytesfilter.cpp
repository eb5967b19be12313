// SPDX-License-Identifier: GPL-3.0-or-later
#include "usedbytesfilter.h"

UsedBytesFilter::UsedBytesFilter(ImageSink &nextStage, bool everyByte) : next(nextStage), all(everyByte)
{}

bool UsedBytesFilter::write(qint64 offset, const char *data, qint64 size)
{
    // Writes are taken to come in rising offset order; position marks the image's end so far.
    position = offset + size;
    if (all) {
        carried = position;
        return next.write(offset, data, size);
    }
    // Each used range is preceded by a skip of the unused gap since carried, so the next stage is
    // told about every byte in order.
    for (const ByteRange &range : map.feed(offset, data, size)) {
        if (!skipUpTo(range.offset) ||
            !next.write(range.offset, data + (range.offset - offset), range.length))
            return false;
        carried = range.end();
    }
    return true;
}

bool UsedBytesFilter::finish()
{
    // The unused tail after the last used range is skipped up to the image's end.
    return skipUpTo(position) && next.finish();
}

bool UsedBytesFilter::skipUpTo(qint64 offset)
{
    // No zero-length skip is passed on.
    if (offset == carried)
        return true;
    if (!next.skip(carried, offset - carried))
        return false;
    carried = offset;
    return true;
}
