// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "byterange.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QString>
#include <memory>

// A stretch of the image a block map names, with the checksum of its bytes (empty where the map
// carries none).
struct BmapRange
{
    ByteRange bytes;
    QByteArray checksum; // the raw digest
};

// A block map in the XML format of bmap-tools (versions 1.x and 2.x): the image's size, its block
// size and the ranges of blocks that carry data. The format has no checksum of the whole image;
// the file carries one of itself.
struct BmapFile
{
    qint64 imageSize = 0;
    qint64 blockSize = 0;
    QCryptographicHash::Algorithm algorithm = QCryptographicHash::Sha256;
    QList<BmapRange> ranges; // ordered, not overlapping, inside the image

    QList<ByteRange> byteRanges() const;
};

// Reads a block map from untrusted text. Fails with a German text unless it has the form above,
// no DTD and no element it does not know, its own checksum matches, its counts agree with its
// ranges, the ranges are ordered and inside the image, and (where expectedImageSize >= 0) the
// image it describes has that size.
bool readBmap(const QByteArray &xml, BmapFile *map, QString *error = nullptr, qint64 expectedImageSize = -1);

// Checks the ranges' checksums as the image passes, in order, without holding its bytes.
class BmapChecker
{
public:
    explicit BmapChecker(const BmapFile &map);
    Q_DISABLE_COPY(BmapChecker)

    // Takes the next bytes of the image; false (with a German text) as soon as a range whose last
    // byte is among them does not match.
    bool take(qint64 offset, const char *data, qint64 size, QString *error = nullptr);
    // Whether every range with a checksum has passed and matched.
    bool isComplete() const { return next == ranges.size(); }

private:
    const QList<BmapRange> ranges;
    QCryptographicHash hash;
    qsizetype next = 0;
};
