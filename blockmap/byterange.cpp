// SPDX-License-Identifier: GPL-3.0-or-later
#include "byterange.h"

#include <algorithm>

// Merges when the gap after the last range is at most joinGap - 1 bytes, so joinGap 0 or 1 merges
// only touching or overlapping ranges. E.g. last ends at 100, joinGap 64: a range at 163 merges,
// one at 164 is appended. Empty ranges are dropped.
void appendRange(QList<ByteRange> &ranges, const ByteRange &range, qint64 joinGap)
{
    if (range.length <= 0)
        return;
    if (!ranges.isEmpty() && range.offset - ranges.last().end() <= qMax<qint64>(joinGap - 1, 0)) {
        ByteRange &last = ranges.last();
        last.length = qMax(last.end(), range.end()) - last.offset;
        return;
    }
    ranges.append(range);
}

QList<ByteRange> unitedRanges(const QList<ByteRange> &a, const QList<ByteRange> &b)
{
    QList<ByteRange> united;
    qsizetype i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // A merge that always takes the lower offset next, a first on ties; a range touching or
        // overlapping the last united one extends it.
        const bool takeA = j == b.size() || (i < a.size() && a[i].offset <= b[j].offset);
        const ByteRange &next = takeA ? a[i++] : b[j++];
        if (!united.isEmpty() && next.offset <= united.last().end())
            united.last().length = qMax(united.last().end(), next.end()) - united.last().offset;
        else if (next.length > 0)
            united.append(next);
    }
    return united;
}

QList<ByteRange> clippedRanges(const QList<ByteRange> &ranges, const ByteRange &window)
{
    QList<ByteRange> clipped;
    // Skips the ranges that end at or before the window's start.
    auto it = std::lower_bound(ranges.begin(), ranges.end(), window.offset,
                               [](const ByteRange &range, qint64 offset) { return range.end() <= offset; });
    for (; it != ranges.end() && it->offset < window.end(); ++it) {
        const qint64 from = qMax(it->offset, window.offset);
        clipped.append(ByteRange{from, qMin(it->end(), window.end()) - from});
    }
    return clipped;
}

qint64 totalLength(const QList<ByteRange> &ranges)
{
    qint64 total = 0;
    for (const ByteRange &range : ranges)
        total += range.length;
    return total;
}
