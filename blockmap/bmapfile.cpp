// SPDX-License-Identifier: GPL-3.0-or-later
#include "bmapfile.h"

#include "fail.h"

#include <QHash>
#include <QXmlStreamReader>

namespace {

constexpr qint64 maxNumber = qint64(1) << 60;

// What parse() gathers before any value is judged; readHeader and readRangeList interpret it
// afterwards, and ownChecksumMatches uses checksumAt to find the file's own digest in the raw
// text.
struct Parsed
{
    int major = 0;
    QHash<QString, QString> fields;        // the top-level elements' texts
    QList<QPair<QString, QString>> ranges; // text and checksum attribute
    qint64 checksumAt = -1;                // where the file's own checksum starts in the text
};

const QStringList &fieldNames()
{
    static const QStringList names = {QStringLiteral("ImageSize"),    QStringLiteral("BlockSize"),
                                      QStringLiteral("BlocksCount"),  QStringLiteral("MappedBlocksCount"),
                                      QStringLiteral("ChecksumType"), QStringLiteral("BmapFileChecksum"),
                                      QStringLiteral("BmapFileSHA1")};
    return names;
}

bool bmapFault(QString *error, const QString &detail)
{
    return fail(error, QStringLiteral("Die Blockkarte ist ungültig: %1").arg(detail));
}

// Refuses any child of BlockMap but Range. Version 2 maps name the range checksum chksum, version
// 1 maps sha1; a missing attribute gives an empty text, which readRangeList takes as no checksum.
bool readRanges(QXmlStreamReader &reader, Parsed &parsed, QString *error)
{
    while (reader.readNextStartElement()) {
        if (reader.name() != QLatin1String("Range"))
            return bmapFault(error, QStringLiteral("unbekanntes Element „%1“").arg(reader.name()));
        const QXmlStreamAttributes attributes = reader.attributes();
        const QString checksum = parsed.major >= 2 ? attributes.value(QLatin1String("chksum")).toString()
                                                   : attributes.value(QLatin1String("sha1")).toString();
        parsed.ranges.append({reader.readElementText(), checksum});
    }
    return true;
}

// False only for what the format forbids; faults of the XML itself show in reader.
bool readElements(QXmlStreamReader &reader, Parsed &parsed, QString *error)
{
    while (reader.readNextStartElement()) {
        const QString name = reader.name().toString();
        if (name == QLatin1String("BlockMap")) {
            if (!readRanges(reader, parsed, error))
                return false;
            continue;
        }
        if (!fieldNames().contains(name) || parsed.fields.contains(name))
            return bmapFault(error, QStringLiteral("unbekanntes oder doppeltes Element „%1“").arg(name));
        // Remembers where the own checksum's text starts, so the digest is later searched from
        // there and not matched by equal digits earlier in the file.
        if (name.startsWith(QLatin1String("BmapFile")))
            parsed.checksumAt = reader.characterOffset();
        parsed.fields.insert(name, reader.readElementText());
    }
    return true;
}

bool parse(const QByteArray &xml, Parsed &parsed, QString *error)
{
    QXmlStreamReader reader(xml);
    // Skips the prolog up to the root element; a DTD or entity reference met on the way refuses
    // the file.
    while (!reader.atEnd() && !reader.isStartElement()) {
        reader.readNext();
        if (reader.isDTD() || reader.isEntityReference())
            return bmapFault(error, QStringLiteral("sie enthält eine DTD"));
    }
    if (reader.name() != QLatin1String("bmap"))
        return bmapFault(error, QStringLiteral("kein <bmap>-Element"));
    const QString version = reader.attributes().value(QLatin1String("version")).toString();
    // The major number is the text before the first dot: "2.0" gives 2; a version that is missing
    // or does not start with digits gives 0 and is refused.
    parsed.major = version.section(QLatin1Char('.'), 0, 0).toInt();
    if (parsed.major != 1 && parsed.major != 2)
        return bmapFault(error, QStringLiteral("Version „%1“ wird nicht unterstützt").arg(version));
    if (!readElements(reader, parsed, error))
        return false;
    while (!reader.atEnd() && !reader.hasError())
        reader.readNext();
    if (reader.hasError())
        return bmapFault(error, reader.errorString());
    return true;
}

// Plain decimal only: after trimming, the first character must be a digit, so "", "+5" and "-1"
// fail, and the value must lie in 0..maxNumber. *value is written even when false is returned.
bool readNumber(const QString &text, qint64 *value)
{
    bool ok = false;
    const QString trimmed = text.trimmed();
    *value = trimmed.toLongLong(&ok);
    return ok && !trimmed.isEmpty() && trimmed.at(0).isDigit() && *value >= 0 && *value <= maxNumber;
}

// Version 1 maps always use SHA-1; version 2 names its algorithm in ChecksumType, and only sha256,
// sha1 and md5 pass, so a missing field fails.
bool readAlgorithm(const Parsed &parsed, QCryptographicHash::Algorithm *algorithm)
{
    const QString type = parsed.major >= 2 ? parsed.fields.value(QStringLiteral("ChecksumType")).trimmed()
                                           : QStringLiteral("sha1");
    if (type == QLatin1String("sha256"))
        *algorithm = QCryptographicHash::Sha256;
    else if (type == QLatin1String("sha1"))
        *algorithm = QCryptographicHash::Sha1;
    else if (type == QLatin1String("md5"))
        *algorithm = QCryptographicHash::Md5;
    else
        return false;
    return true;
}

// Empty unless the text is exactly twice the digest length in hex digits: fromHex skips characters
// that are not hex, so the round trip through toHex catches them, as a 'g' among 64 characters
// re-encodes differently. Upper-case digits pass since the input is lower-cased for the
// comparison.
QByteArray readDigest(const QString &text, QCryptographicHash::Algorithm algorithm)
{
    const QByteArray hex = text.trimmed().toLatin1();
    const QByteArray digest = QByteArray::fromHex(hex);
    const bool wellFormed =
        hex.size() == 2 * QCryptographicHash::hashLength(algorithm) && digest.toHex() == hex.toLower();
    return wellFormed ? digest : QByteArray();
}

// The file's checksum is taken over the file with its own value written as zeros.
bool ownChecksumMatches(const QByteArray &xml, const Parsed &parsed, QCryptographicHash::Algorithm algorithm)
{
    const QString field =
        parsed.major >= 2 ? QStringLiteral("BmapFileChecksum") : QStringLiteral("BmapFileSHA1");
    if (!parsed.fields.contains(field))
        return true;
    const QByteArray hex = parsed.fields.value(field).trimmed().toLatin1();
    const QByteArray expected = readDigest(QString::fromLatin1(hex), algorithm);
    // Searches for the digest's exact text from where its element began, so the zeroing below hits
    // that element.
    const qsizetype at = xml.indexOf(hex, parsed.checksumAt);
    // Fails when the digest is malformed, when no checksum element was seen, or when its text is
    // not found in the bytes.
    if (expected.isEmpty() || parsed.checksumAt < 0 || at < 0)
        return false;
    QByteArray zeroed = xml;
    zeroed.replace(at, hex.size(), QByteArray(hex.size(), '0'));
    return QCryptographicHash::hash(zeroed, algorithm) == expected;
}

// "first-last" or "block", in blocks, inclusive.
bool readRange(const QString &text, const BmapFile &map, ByteRange *range)
{
    // A lone number splits into one part, so first and last both read it: "7" is block 7 alone,
    // "3-5" is blocks 3 to 5, and "3-5-7" is refused.
    const QStringList parts = text.trimmed().split(QLatin1Char('-'));
    const qint64 blocks = (map.imageSize + map.blockSize - 1) / map.blockSize;
    qint64 first = 0, last = 0;
    if (parts.size() > 2 || !readNumber(parts.first(), &first) || !readNumber(parts.last(), &last) ||
        last < first || last >= blocks)
        return false;
    range->offset = first * map.blockSize;
    // The last block may run past the image's end, so the length is cut at imageSize: image 10000,
    // block 4096, range "2" gives offset 8192 and length 1808.
    range->length = qMin(map.imageSize, (last + 1) * map.blockSize) - range->offset;
    return true;
}

// BlocksCount must equal ImageSize / BlockSize rounded up; the zero test on blockSize comes before
// that division in the same || chain. MappedBlocksCount is compared with the ranges in
// readRangeList.
bool readHeader(const Parsed &parsed, BmapFile *map, QString *error)
{
    qint64 blocks = 0, mapped = 0;
    if (!readNumber(parsed.fields.value(QStringLiteral("ImageSize")), &map->imageSize) ||
        !readNumber(parsed.fields.value(QStringLiteral("BlockSize")), &map->blockSize) ||
        !readNumber(parsed.fields.value(QStringLiteral("BlocksCount")), &blocks) ||
        !readNumber(parsed.fields.value(QStringLiteral("MappedBlocksCount")), &mapped) ||
        map->blockSize == 0 || blocks != (map->imageSize + map->blockSize - 1) / map->blockSize)
        return bmapFault(error, QStringLiteral("Größenangaben fehlen oder passen nicht zusammen"));
    if (!readAlgorithm(parsed, &map->algorithm))
        return bmapFault(error, QStringLiteral("unbekannte Prüfsummenart"));
    return true;
}

bool readRangeList(const Parsed &parsed, BmapFile *map, QString *error)
{
    qint64 mappedBlocks = 0;
    for (const auto &[text, checksum] : parsed.ranges) {
        BmapRange range;
        // Each range must start at or after the previous one's end, so ranges may touch but not
        // overlap or go back.
        if (!readRange(text, *map, &range.bytes) ||
            (!map->ranges.isEmpty() && range.bytes.offset < map->ranges.last().bytes.end()))
            return bmapFault(error, QStringLiteral("Bereich „%1“").arg(text.trimmed()));
        range.checksum = checksum.isEmpty() ? QByteArray() : readDigest(checksum, map->algorithm);
        if (!checksum.isEmpty() && range.checksum.isEmpty())
            return bmapFault(error, QStringLiteral("Prüfsumme von Bereich „%1“").arg(text.trimmed()));
        // Counts whole blocks by rounding the byte length up, so a range cut at the image's end
        // still counts its last block.
        mappedBlocks += (range.bytes.length + map->blockSize - 1) / map->blockSize;
        map->ranges.append(range);
    }
    qint64 mapped = 0;
    readNumber(parsed.fields.value(QStringLiteral("MappedBlocksCount")), &mapped);
    if (mapped != mappedBlocks)
        return bmapFault(error, QStringLiteral("die Zahl der belegten Blöcke passt nicht zu den Bereichen"));
    return true;
}

} // namespace

QList<ByteRange> BmapFile::byteRanges() const
{
    QList<ByteRange> bytes;
    for (const BmapRange &range : ranges)
        bytes.append(range.bytes);
    return bytes;
}

// Builds into a local BmapFile and copies it to *map only when every check passed, so *map stays
// unchanged on failure. The own checksum is checked after the header because its algorithm comes
// from ChecksumType.
bool readBmap(const QByteArray &xml, BmapFile *map, QString *error, qint64 expectedImageSize)
{
    Parsed parsed;
    BmapFile read;
    if (!parse(xml, parsed, error) || !readHeader(parsed, &read, error) ||
        !readRangeList(parsed, &read, error))
        return false;
    if (!ownChecksumMatches(xml, parsed, read.algorithm))
        return bmapFault(error, QStringLiteral("ihre eigene Prüfsumme stimmt nicht"));
    if (expectedImageSize >= 0 && read.imageSize != expectedImageSize)
        return fail(error,
                    QStringLiteral("Die Blockkarte gehört zu einem Image anderer Größe (%1 statt %2 Bytes).")
                        .arg(read.imageSize)
                        .arg(expectedImageSize));
    *map = read;
    return true;
}

BmapChecker::BmapChecker(const BmapFile &map) : ranges(map.ranges), hash(map.algorithm)
{}

// Needs the image in order: next indexes the first unfinished range and hash holds its bytes so
// far. Each range reaching into the piece gets its overlap hashed; after its last byte it is
// compared, when it has a checksum, and the hash is reset.
bool BmapChecker::take(qint64 offset, const char *data, qint64 size, QString *error)
{
    const qint64 end = offset + size;
    while (next < ranges.size() && ranges[next].bytes.offset < end) {
        const BmapRange &range = ranges[next];
        const qint64 from = qMax(offset, range.bytes.offset);
        const qint64 to = qMin(end, range.bytes.end());
        if (from < to)
            hash.addData(QByteArrayView(data + (from - offset), to - from));
        // The range goes on in a later piece: for [4096, 12288) and pieces of 8192 bytes, the
        // first piece hashes 4096..8192 and returns here, the second hashes the rest and compares.
        if (range.bytes.end() > end)
            return true;
        if (!range.checksum.isEmpty() && hash.result() != range.checksum)
            return fail(error, QStringLiteral("Das Image passt nicht zu seiner Blockkarte (Bytes %1 bis %2).")
                                   .arg(range.bytes.offset)
                                   .arg(range.bytes.end() - 1));
        hash.reset();
        ++next;
    }
    return true;
}
