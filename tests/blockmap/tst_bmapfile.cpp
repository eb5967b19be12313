// SPDX-License-Identifier: GPL-3.0-or-later
#include "bmapfile.h"
#include "testfiles.h"

#include <QTest>

namespace {

// Every block figure in this file is a multiple of this value: the BlockSize element, the offsets
// in rangeBytes and the expected byte ranges.
constexpr qint64 blockSize = 4096;

// Describes a block map for bmapText to generate. The defaults give a valid version 2 map of the
// test image, and each data row changes one field to break it in one way.
struct BmapText
{
    QString version = QStringLiteral("2.0");
    QString checksumType = QStringLiteral("sha256");
    // 10 * 4096 + 100 = 41060 bytes, so BlocksCount is (41060 + 4095) / 4096 = 11 blocks, numbered
    // 0 to 10, and block 10 holds only 100 bytes.
    qint64 imageSize = 10 * blockSize + 100; // the last block is partial
    // Blocks 0-1, 4 and 7-10 are 2 + 1 + 4 = 7 blocks, which is why mappedBlocks defaults to 7.
    QStringList ranges = {QStringLiteral("0-1"), QStringLiteral("4"), QStringLiteral("7-10")};
    qint64 mappedBlocks = 7;
    QString extra; // put before the block map
    // When false, the file checksum is written as a run of '1' of the right length, so only its
    // value is wrong.
    bool ownChecksumRight = true;
};

// Every name other than "sha1" gives SHA-256, so an unknown type such as "md4" still gets SHA-256
// range checksums and can only be rejected by its name.
QCryptographicHash::Algorithm algorithmOf(const QString &type)
{
    return type == QLatin1String("sha1") ? QCryptographicHash::Sha1 : QCryptographicHash::Sha256;
}

// A range is "first-last" or a single "n"; for a single number both sections are n. For "7-10"
// this takes 4 blocks from offset 28672, and mid stops at the image end, so that range yields 3 *
// 4096 + 100 bytes.
QByteArray rangeBytes(const QByteArray &image, const QString &range)
{
    const qint64 first = range.section(QLatin1Char('-'), 0, 0).toLongLong();
    const qint64 last = range.section(QLatin1Char('-'), -1).toLongLong();
    return image.mid(first * blockSize, (last - first + 1) * blockSize);
}

// A block map as bmap-tools writes it, with the ranges' checksums over image and its own checksum.
QByteArray bmapText(const BmapText &text, const QByteArray &image)
{
    // Any version starting with '2' gets a ChecksumType element and the chosen algorithm. Others,
    // such as "1.4" or "3.0", are written in the version 1 form with SHA-1 and a BmapFileSHA1
    // element.
    const bool v2 = text.version.startsWith(QLatin1Char('2'));
    const QCryptographicHash::Algorithm algorithm =
        v2 ? algorithmOf(text.checksumType) : QCryptographicHash::Sha1;
    // Placeholder as long as the hex digest, 64 characters for SHA-256 and 40 for SHA-1. The map's
    // own checksum is hashed with this placeholder in place and then written over it, so the
    // length of the text does not change.
    const QString zeros(2 * QCryptographicHash::hashLength(algorithm), QLatin1Char('0'));
    QString xml =
        QStringLiteral("<?xml version=\"1.0\" ?>\n<!-- a comment -->\n<bmap version=\"%1\">\n"
                       "  <ImageSize> %2 </ImageSize>\n  <BlockSize> %3 </BlockSize>\n"
                       "  <BlocksCount> %4 </BlocksCount>\n  <MappedBlocksCount> %5 </MappedBlocksCount>\n")
            .arg(text.version)
            .arg(text.imageSize)
            .arg(blockSize)
            .arg((text.imageSize + blockSize - 1) / blockSize)
            .arg(text.mappedBlocks);
    xml += v2 ? QStringLiteral(
                    "  <ChecksumType> %1 </ChecksumType>\n  <BmapFileChecksum> %2 </BmapFileChecksum>\n")
                    .arg(text.checksumType, zeros)
              : QStringLiteral("  <BmapFileSHA1> %1 </BmapFileSHA1>\n").arg(zeros);
    // Extra elements go between the checksum element and BlockMap.
    xml += text.extra + QStringLiteral("  <BlockMap>\n");
    for (const QString &range : text.ranges)
        xml += QStringLiteral("    <Range %1=\"%2\"> %3 </Range>\n")
                   .arg(v2 ? QStringLiteral("chksum") : QStringLiteral("sha1"),
                        QString::fromLatin1(
                            QCryptographicHash::hash(rangeBytes(image, range), algorithm).toHex()),
                        range);
    xml += QStringLiteral("  </BlockMap>\n</bmap>\n");
    // Hashes the whole text while the placeholder still stands in the checksum element.
    const QByteArray own = QCryptographicHash::hash(xml.toUtf8(), algorithm).toHex();
    xml.replace(zeros,
                text.ownChecksumRight ? QString::fromLatin1(own) : QString(zeros.size(), QLatin1Char('1')));
    return xml.toUtf8();
}

QByteArray testImage()
{
    return randomBytes(10 * blockSize + 100, 7);
}

} // namespace

Q_DECLARE_METATYPE(BmapText)
Q_DECLARE_METATYPE(ByteRange)

class TestBmapFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsMaps_data();
    void readsMaps();
    void checksRangesAsTheImagePasses_data();
    void checksRangesAsTheImagePasses();
    void unitesMaps();
    void clipsRangesToAPiece_data();
    void clipsRangesToAPiece();
};

// Every row passes -1 as the expected size except the two rows that test a size. Each broken row
// changes one field of the default map.
void TestBmapFile::readsMaps_data()
{
    QTest::addColumn<BmapText>("text");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<bool>("valid");
    const BmapText good;
    QTest::newRow("version-2-sha256") << good << qint64(-1) << true;
    BmapText sha1 = good;
    sha1.checksumType = QStringLiteral("sha1");
    QTest::newRow("version-2-sha1") << sha1 << qint64(-1) << true;
    BmapText v1 = good;
    v1.version = QStringLiteral("1.4");
    QTest::newRow("version-1") << v1 << qint64(-1) << true;
    QTest::newRow("size-as-expected") << good << good.imageSize << true;
    // One byte more than the map's ImageSize must be refused.
    QTest::newRow("size-not-as-expected") << good << good.imageSize + 1 << false;
    BmapText wrongOwn = good;
    wrongOwn.ownChecksumRight = false;
    QTest::newRow("own-checksum-wrong") << wrongOwn << qint64(-1) << false;
    BmapText version3 = good;
    version3.version = QStringLiteral("3.0");
    QTest::newRow("unknown-version") << version3 << qint64(-1) << false;
    BmapText md4 = good;
    md4.checksumType = QStringLiteral("md4");
    QTest::newRow("unknown-checksum-type") << md4 << qint64(-1) << false;
    BmapText unknownElement = good;
    unknownElement.extra = QStringLiteral("<Owner>x</Owner>");
    QTest::newRow("unknown-element") << unknownElement << qint64(-1) << false;
    BmapText twice = good;
    // Inserted as extra, this is a second BlockSize element next to the one bmapText always
    // writes.
    twice.extra = QStringLiteral("<BlockSize>4096</BlockSize>");
    QTest::newRow("element-twice") << twice << qint64(-1) << false;
    BmapText disorder = good;
    disorder.ranges = {QStringLiteral("4"), QStringLiteral("0-1"), QStringLiteral("7-10")};
    QTest::newRow("ranges-out-of-order") << disorder << qint64(-1) << false;
    BmapText overlap = good;
    overlap.ranges = {QStringLiteral("0-4"), QStringLiteral("4"), QStringLiteral("7-8")};
    QTest::newRow("ranges-overlap") << overlap << qint64(-1) << false;
    BmapText beyond = good;
    // Range 7-11 reaches block 11, past the last block 10. mappedBlocks is raised to 8 so the
    // count still matches the ranges.
    beyond.ranges = {QStringLiteral("0-1"), QStringLiteral("4"), QStringLiteral("7-11")};
    beyond.mappedBlocks = 8;
    QTest::newRow("range-beyond-the-image") << beyond << qint64(-1) << false;
    BmapText reversed = good;
    reversed.ranges = {QStringLiteral("1-0")};
    reversed.mappedBlocks = 2;
    QTest::newRow("range-reversed") << reversed << qint64(-1) << false;
    BmapText negative = good;
    negative.ranges = {QStringLiteral("-1")};
    negative.mappedBlocks = 1;
    QTest::newRow("range-negative") << negative << qint64(-1) << false;
    BmapText miscounted = good;
    // The ranges still cover 7 blocks.
    miscounted.mappedBlocks = 6;
    QTest::newRow("mapped-count-wrong") << miscounted << qint64(-1) << false;
}

void TestBmapFile::readsMaps()
{
    QFETCH(BmapText, text);
    QFETCH(qint64, expectedSize);
    QFETCH(bool, valid);
    BmapFile map;
    QString error;
    // The return value and an empty error message must both agree with the row's verdict.
    QCOMPARE(readBmap(bmapText(text, testImage()), &map, &error, expectedSize), valid);
    QCOMPARE(error.isEmpty(), valid);
    if (!valid)
        return;
    // The last range 7-10 is cut at the image end to 3 blocks plus 100 bytes, not 4 full blocks.
    const QList<ByteRange> expected = {
        {0, 2 * blockSize}, {4 * blockSize, blockSize}, {7 * blockSize, 3 * blockSize + 100}};
    QCOMPARE(map.byteRanges(), expected);
    QCOMPARE(map.imageSize, text.imageSize);
}

void TestBmapFile::checksRangesAsTheImagePasses_data()
{
    QTest::addColumn<qint64>("changedByte");
    QTest::addColumn<bool>("matches");
    // -1 leaves the image unchanged.
    QTest::newRow("unchanged") << qint64(-1) << true;
    // Block 5 lies in no mapped range, so a change there must go unnoticed.
    QTest::newRow("changed-outside-every-range") << 5 * blockSize + 3 << true;
    QTest::newRow("changed-in-a-range") << 4 * blockSize + 17 << false;
    // 10 * 4096 + 99 is the image's last byte, inside range 7-10.
    QTest::newRow("changed-in-the-partial-last-block") << 10 * blockSize + 99 << false;
}

void TestBmapFile::checksRangesAsTheImagePasses()
{
    QFETCH(qint64, changedByte);
    QFETCH(bool, matches);
    QByteArray image = testImage();
    BmapFile map;
    // The map is built from the image before one byte is flipped, so its checksums describe the
    // original.
    QVERIFY(readBmap(bmapText(BmapText(), image), &map));
    if (changedByte >= 0)
        image[changedByte] = char(image[changedByte] ^ 1);
    BmapChecker checker(map);
    bool passed = true;
    QString error;
    // Feeds the image in 1000-byte pieces that do not line up with 4096-byte blocks, and stops at
    // the first refused piece. The last piece is 41060 - 41000 = 60 bytes.
    for (qint64 at = 0; at < image.size() && passed; at += 1000)
        passed = checker.take(at, image.constData() + at, qMin<qint64>(1000, image.size() - at), &error);
    QCOMPARE(passed, matches);
    QCOMPARE(checker.isComplete(), matches);
    QCOMPARE(error.isEmpty(), matches);
}

void TestBmapFile::unitesMaps()
{
    // {0,10} and {5,10} overlap into {0,15}; {20,5} and {25,5} touch into {20,10}; {120,10} lies
    // inside {100,50} and disappears. The order of the arguments must not matter, and an empty
    // second list returns the first.
    const QList<ByteRange> a = {{0, 10}, {20, 5}, {100, 50}};
    const QList<ByteRange> b = {{5, 10}, {25, 5}, {40, 10}, {120, 10}, {200, 1}};
    const QList<ByteRange> expected = {{0, 15}, {20, 10}, {40, 10}, {100, 50}, {200, 1}};
    QCOMPARE(unitedRanges(a, b), expected);
    QCOMPARE(unitedRanges(b, a), expected);
    QCOMPARE(unitedRanges(a, {}), a);
}

void TestBmapFile::clipsRangesToAPiece_data()
{
    QTest::addColumn<ByteRange>("piece");
    QTest::addColumn<QList<ByteRange>>("expected");
    // Each piece is clipped against bytes 10-19, 40-49 and 60.
    QTest::newRow("before-every-range") << ByteRange{0, 10} << QList<ByteRange>{};
    // The piece covers bytes 15-44, so it keeps 15-19 of the first range and 40-44 of the second.
    QTest::newRow("cutting-two-ranges") << ByteRange{15, 30} << QList<ByteRange>{{15, 5}, {40, 5}};
    QTest::newRow("inside-one-range") << ByteRange{42, 3} << QList<ByteRange>{{42, 3}};
    // Bytes 20-39 touch neither range, because a range's end is exclusive.
    QTest::newRow("between-ranges") << ByteRange{20, 20} << QList<ByteRange>{};
    QTest::newRow("over-every-range") << ByteRange{0, 100} << QList<ByteRange>{{10, 10}, {40, 10}, {60, 1}};
}

void TestBmapFile::clipsRangesToAPiece()
{
    QFETCH(ByteRange, piece);
    QFETCH(QList<ByteRange>, expected);
    QCOMPARE(clippedRanges({{10, 10}, {40, 10}, {60, 1}}, piece), expected);
}

QTEST_GUILESS_MAIN(TestBmapFile)
#include "tst_bmapfile.moc"
