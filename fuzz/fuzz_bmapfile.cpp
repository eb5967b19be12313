// SPDX-License-Identifier: GPL-3.0-or-later
// A block map comes from the server beside the image. Whatever it says, a map that is read has
// ordered ranges inside its image, and checking an image against it stays inside its bytes.
#include "bmapfile.h"
#include "fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    BmapFile map;
    QString error;
    if (!readBmap(inputBytes(data, size), &map, &error)) {
        require(!error.isEmpty(), "a refused map says why");
        return 0;
    }
    const QList<ByteRange> ranges = map.byteRanges();
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        require(ranges[i].length > 0 && ranges[i].offset >= 0 && ranges[i].end() <= map.imageSize,
                "a range lies inside the image");
        require(i == 0 || ranges[i].offset > ranges[i - 1].end() - 1, "the ranges are ordered and apart");
    }
    require(unitedRanges(ranges, ranges) == unitedRanges(ranges, {}), "a map united with itself is itself");
    if (map.imageSize <= 1024 * 1024) {
        const QByteArray zeros(map.imageSize, '\0');
        BmapChecker checker(map);
        for (qint64 at = 0; at < zeros.size(); at += 4000)
            if (!checker.take(at, zeros.constData() + at, qMin<qint64>(4000, zeros.size() - at)))
                break;
    }
    return 0;
}
