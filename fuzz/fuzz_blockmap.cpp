// SPDX-License-Identifier: GPL-3.0-or-later
// Disk images come from the download and may be corrupt or hostile. Whatever their partition
// tables and file systems say, the block map must stay inside each piece it is given, always keep
// the first sector, and give the same verdicts however the image is cut into pieces: a verdict
// may rest only on what passed before the bytes it is about.
#include "blockmap.h"
#include "fuzzcheck.h"

namespace {

// The input is the head of an image; zeros follow up to this size, as in the stored seeds.
constexpr qint64 imageBytes = 256 * 1024;

// Feeds the image in pieces whose sizes come from the image's own bytes, from 1 byte to 64 KiB.
QList<ByteRange> mapInPieces(const QByteArray &image, qint64 joinGap, quint32 cut)
{
    BlockMap map(joinGap);
    for (qint64 offset = 0; offset < image.size();) {
        cut = cut * 1103515245 + 12345 + quint8(image[offset]);
        const qint64 size =
            qMin<qint64>(image.size() - offset, 1 + (cut >> 8) % (cut % 4 == 0 ? 600 : 65536));
        const QList<ByteRange> used = map.feed(offset, image.constData() + offset, size);
        for (qsizetype i = 0; i < used.size(); ++i) {
            require(used[i].length > 0 && used[i].offset >= offset && used[i].end() <= offset + size,
                    "a verdict lies inside its piece");
            require(i == 0 || used[i].offset > used[i - 1].end(), "a piece's verdicts are ordered and apart");
        }
        offset += size;
    }
    require(map.passed() == image.size() && map.usedBytes() == totalLength(map.usedRanges()),
            "the map counts what passed and what it called used");
    return map.usedRanges();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray image = inputBytes(data, size);
    image.append(QByteArray(qMax<qint64>(0, imageBytes - image.size()), '\0'));

    BlockMap whole(0);
    const QList<ByteRange> inOnePiece = whole.feed(0, image);
    require(whole.usedRanges() == inOnePiece, "one piece's verdicts are the map");
    require(!inOnePiece.isEmpty() && inOnePiece.first().offset == 0 && inOnePiece.first().length >= 512,
            "the first sector is used");
    require(mapInPieces(image, 0, 1) == inOnePiece, "verdicts do not depend on the pieces");
    const QList<ByteRange> joined = mapInPieces(image, BlockMap::defaultJoinGap, 2);
    require(unitedRanges(joined, inOnePiece) == joined, "joining ranges only adds bytes");
    return 0;
}
