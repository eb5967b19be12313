// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QtGlobal>

// A stretch of the image: length bytes from offset on.
struct ByteRange
{
    qint64 offset = 0;
    qint64 length = 0;
    qint64 end() const { return offset + length; }
    bool operator==(const ByteRange &other) const { return offset == other.offset && length == other.length; }
};

// Appends range to a list ordered by offset whose last range ends at or before range's offset,
// joined with the last one when the gap between them is shorter than joinGap (0: only when they touch).
void appendRange(QList<ByteRange> &ranges, const ByteRange &range, qint64 joinGap = 0);
// Every byte that lies in a range of a or of b, as ordered ranges that neither touch nor overlap.
// a and b must each be ordered by offset.
QList<ByteRange> unitedRanges(const QList<ByteRange> &a, const QList<ByteRange> &b);
// The parts of ordered ranges that lie inside window, such as a published map's ranges within a
// piece as it passes, to unite with the piece's own verdict.
QList<ByteRange> clippedRanges(const QList<ByteRange> &ranges, const ByteRange &window);
qint64 totalLength(const QList<ByteRange> &ranges);
