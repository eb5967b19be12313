// SPDX-License-Identifier: GPL-3.0-or-later
#include "planningimage.h"

#include "heldbytes.h"

#include <cstring>

namespace {
// Lays the part of piece that falls into [offset, offset + size) over data, marking it known.
void overlay(const ImagePatch &piece, qint64 offset, char *data, qint64 size, QByteArray *known)
{
    const qint64 from = qMax(offset, piece.offset);
    const qint64 to = qMin(offset + size, piece.offset + piece.bytes.size());
    if (from >= to)
        return;
    std::memcpy(data + (from - offset), piece.bytes.constData() + (from - piece.offset), size_t(to - from));
    std::memset(known->data() + (from - offset), 1, size_t(to - from));
}
} // namespace

PlanningImage::PlanningImage(const QList<ImagePatch> &keptPieces, HeldBytes &heldBytes, qint64 size)
    : kept(keptPieces), held(heldBytes), length(size)
{
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

// A read answers with the bytes as the writes so far left them, or fails as a whole when any of
// them is missing.
qint64 PlanningImage::readData(char *data, qint64 maxSize)
{
    const qint64 offset = pos();
    const qint64 size = qMin(maxSize, length - offset);
    if (size <= 0)
        return size == 0 ? 0 : -1;
    QByteArray known(size, 0);
    readArrived(offset, data, size, &known);
    for (const ImagePatch &patch : writes)
        overlay(patch, offset, data, size, &known);
    if (!known.contains('\0')) {
        answered.append(ImagePatch{offset, QByteArray(data, size)});
        return size;
    }
    if (missingEnd < 0 || offset + size < missingEnd)
        missingEnd = offset + size;
    return -1;
}

// Marks in known the bytes of [offset, offset + size) that are at hand.
void PlanningImage::readArrived(qint64 offset, char *data, qint64 size, QByteArray *known)
{
    for (const ImagePatch &piece : kept)
        overlay(piece, offset, data, size, known);
    const qint64 from = qMax(offset, held.begin());
    const qint64 to = qMin(offset + size, held.end());
    if (from < to && held.read(from, data + (from - offset), to - from))
        std::memset(known->data() + (from - offset), 1, size_t(to - from));
}

qint64 PlanningImage::writeData(const char *data, qint64 maxSize)
{
    writes.append(ImagePatch{pos(), QByteArray(data, maxSize)});
    return maxSize;
}
