// SPDX-License-Identifier: GPL-3.0-or-later
// The map is checked on real images: whatever it calls unused is overwritten with random bytes,
// and the file system must still be clean and hold every file as it was.
#include "blockmap.h"
#include "rompatcher.h"
#include "runprogram.h"
#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 mib = 1024 * 1024;
constexpr qint64 partitionStart = mib;

enum class Table
{
    None,
    Mbr,
    Logical, // the file system in a logical partition, behind an extended partition's chain
    Gpt
};

// A file system made by mkfs.<type> with options, holding dataKiB of files, inside a table.
struct Layout
{
    QString type; // "ext2", "ext3", "ext4" or "fat"
    QStringList options;
    qint64 sizeMiB = 64;
    qint64 dataKiB = 6000;
    Table table = Table::Mbr;
    QString partitionType = QStringLiteral("83"); // for sfdisk
    qint64 enlargedMiB = 0;                       // resize2fs to this size afterwards
    bool bitmapAfterItsBlocks = false;            // group 1's block bitmap moved into group 3
    bool romFiles = false;                        // ROM files put into the FAT as the image passes
    bool readable = true;                         // whether the map reads the file system
};

bool isExt(const Layout &layout)
{
    return layout.type.startsWith(QLatin1String("ext"));
}

bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QString error;
    if (runProgram(program, arguments, 120000, output, &error))
        return true;
    qWarning("%s %s: %s", qPrintable(program), qPrintable(arguments.join(QLatin1Char(' '))),
             qPrintable(error));
    return false;
}

// A folder "data" with files of many sizes (an empty one, parts of a block, many blocks), one level deep.
bool makeTree(const QString &root, qint64 totalKiB, quint32 stream)
{
    QRandomGenerator generator(testSeed() + stream);
    const QString data = root + QStringLiteral("/data");
    if (!QDir().mkpath(data + QStringLiteral("/sub")) || !writeFile(data + QStringLiteral("/empty"), {}))
        return false;
    qint64 left = totalKiB * 1024;
    for (int i = 0; left > 0; ++i) {
        const qint64 size =
            qMin(left, i % 3 == 0 ? qint64(generator.bounded(3000)) : qint64(generator.bounded(900000)));
        const QString path = data + (i % 2 ? QStringLiteral("/sub/f%1") : QStringLiteral("/f%1")).arg(i);
        if (!writeFile(path, randomBytesFrom(generator, size)))
            return false;
        left -= qMax<qint64>(size, 1);
    }
    return true;
}

bool resize(const QString &path, qint64 bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.resize(bytes);
}

constexpr qint64 movedBitmapGroup = 1;
constexpr qint64 movedBitmapBlock = 14000; // in group 3 of 4096 blocks each, free in these tests

// Moves a group's block bitmap (flex_bg puts it in group 0) to a block after the group's own
// blocks, and lets e2fsck settle the counts; the file system is clean afterwards.
bool moveBitmap(const QString &fs)
{
    QByteArray groupText;
    if (!run(QStringLiteral("dumpe2fs"), {fs}, &groupText))
        return false;
    const QRegularExpression bitmap(
        QStringLiteral("Group %1:.*?Block bitmap at (\\d+)").arg(movedBitmapGroup),
        QRegularExpression::DotMatchesEverythingOption);
    const QString old = bitmap.match(QString::fromLatin1(groupText)).captured(1);
    const QString commands =
        QStringLiteral("freeb %1\nsetb %2\nset_bg %3 block_bitmap %2\nset_bg %3 checksum calc\n")
            .arg(old)
            .arg(movedBitmapBlock)
            .arg(movedBitmapGroup);
    return !old.isEmpty() && writeFile(fs + QStringLiteral(".debugfs"), commands.toLatin1()) &&
           run(QStringLiteral("debugfs"),
               {QStringLiteral("-w"), QStringLiteral("-f"), fs + QStringLiteral(".debugfs"), fs}) &&
           run(QStringLiteral("sh"),
               {QStringLiteral("-c"), QStringLiteral("e2fsck -fy \"$0\" >/dev/null; [ $? -le 1 ]"), fs});
}

bool makeFileSystem(const Layout &layout, const QString &root, const QString &fs)
{
    if (!resize(fs, layout.sizeMiB * mib))
        return false;
    if (isExt(layout)) {
        const bool made =
            run(QStringLiteral("mkfs.") + layout.type,
                QStringList{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-d"), root} +
                    layout.options + QStringList{fs});
        if (made && layout.bitmapAfterItsBlocks)
            return moveBitmap(fs);
        if (!made || layout.enlargedMiB == 0)
            return made;
        return resize(fs, layout.enlargedMiB * mib) &&
               run(QStringLiteral("resize2fs"),
                   {QStringLiteral("-f"), fs, QStringLiteral("%1M").arg(layout.enlargedMiB)});
    }
    return run(QStringLiteral("mkfs.fat"), layout.options + QStringList{fs}) &&
           run(QStringLiteral("mcopy"), {QStringLiteral("-s"), QStringLiteral("-i"), fs,
                                         root + QStringLiteral("/data"), QStringLiteral("::/")});
}

bool copyInto(const QString &from, const QString &to, qint64 offset)
{
    QFile source(from), target(to);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::ReadWrite) || !target.seek(offset))
        return false;
    while (!source.atEnd()) {
        const QByteArray piece = source.read(4 * mib);
        if (target.write(piece) != piece.size())
            return false;
    }
    return true;
}

// sfdisk's script for the table: the file system's partition from 1 MiB on, or an extended
// partition there with the file system's logical partition a MiB further on.
QString tableScript(const Layout &layout, const QString &image, qint64 fsBytes)
{
    const qint64 sectors = fsBytes / 512;
    const qint64 start = partitionStart / 512;
    switch (layout.table) {
    case Table::Gpt:
        return QStringLiteral("label: gpt\nstart=%1, size=%2, type=%3\n")
            .arg(start)
            .arg(sectors)
            .arg(layout.partitionType);
    case Table::Logical:
        return QStringLiteral("label: dos\nstart=%1, size=%2, type=5\n%3 : start=%4, size=%5, type=%6\n")
            .arg(start)
            .arg(sectors + 2 * start)
            .arg(image + QLatin1Char('5'))
            .arg(2 * start)
            .arg(sectors)
            .arg(layout.partitionType);
    default:
        return QStringLiteral("label: dos\nstart=%1, size=%2, type=%3\n")
            .arg(start)
            .arg(sectors)
            .arg(layout.partitionType);
    }
}

// The image: the bare file system, or a table with it as a partition, and a MiB after it.
bool makeImage(const Layout &layout, const QString &fs, const QString &image, qint64 *fsOffset)
{
    const qint64 fsBytes = QFileInfo(fs).size();
    if (layout.table == Table::None) {
        *fsOffset = 0;
        return QFile::copy(fs, image);
    }
    *fsOffset = layout.table == Table::Logical ? 2 * partitionStart : partitionStart;
    const QString scriptPath = image + QStringLiteral(".sfdisk");
    return resize(image, *fsOffset + fsBytes + mib) &&
           writeFile(scriptPath, tableScript(layout, image, fsBytes).toLatin1()) &&
           run(QStringLiteral("sh"),
               {QStringLiteral("-c"), QStringLiteral("sfdisk -q \"$0\" < \"$1\""), image, scriptPath}) &&
           copyInto(fs, image, *fsOffset);
}

// Hands the ROM patcher's output to the map as the card's feed would, and keeps it as a file.
class MapFeed : public ImageSink
{
public:
    explicit MapFeed(const QString &path) : out(path) { out.open(QIODevice::WriteOnly); }

    bool write(qint64 offset, const char *data, qint64 size) override
    {
        map.feed(offset, data, size);
        return out.write(data, size) == size;
    }
    bool finish() override { return out.flush(); }
    Failure failure() const override { return Failure::None; }

    BlockMap map{0};
    QFile out;
};

QByteArray romData()
{
    return randomBytes(512 * 1024 + 3, 5);
}

// Puts the ROM files in on the way from image to patched, mapping the bytes after the patcher.
QList<ByteRange> patchAndMap(const QString &image, const QString &patched, const QString &spillFolder)
{
    MapFeed feed(patched);
    RomPatcher patcher(feed, {RomFile{QStringLiteral("rom.bin"), romData()}}, spillFolder,
                       QDateTime::currentDateTimeUtc(), QFileInfo(image).size());
    QFile file(image);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    while (!file.atEnd()) {
        const qint64 offset = file.pos();
        const QByteArray piece = file.read(300000);
        if (!patcher.write(offset, piece.constData(), piece.size()))
            break;
    }
    if (patcher.finish())
        return feed.map.usedRanges();
    qWarning("the ROM files were not put in: %s", qPrintable(patcher.error()));
    return {};
}

// Feeds the image in pieces of random sizes, from a byte to a MiB; checks that each piece's
// verdict lies inside it, in order.
QList<ByteRange> mapImage(const QString &image, qint64 joinGap, quint32 stream)
{
    QRandomGenerator generator(testSeed() + stream);
    QFile file(image);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    BlockMap map(joinGap);
    while (!file.atEnd()) {
        const qint64 size =
            generator.bounded(10) == 0 ? generator.bounded(1, 4000) : generator.bounded(1, int(mib));
        const qint64 offset = file.pos();
        const QByteArray piece = file.read(size);
        const QList<ByteRange> used = map.feed(offset, piece);
        for (qsizetype i = 0; i < used.size(); ++i) {
            const bool inside = used[i].offset >= offset && used[i].end() <= offset + piece.size() &&
                                used[i].length > 0 && (i == 0 || used[i].offset > used[i - 1].end());
            if (!inside)
                qFatal("verdict outside its piece or out of order at %lld", used[i].offset);
        }
    }
    if (joinGap != 0)
        qInfo("%s", qPrintable(map.summary()));
    return map.usedRanges();
}

// Writes random bytes wherever the map says unused; returns how many.
qint64 garbleUnused(const QString &image, const QList<ByteRange> &used)
{
    QFile file(image);
    if (!file.open(QIODevice::ReadWrite))
        return -1;
    QList<ByteRange> unused;
    qint64 at = 0;
    for (const ByteRange &range : used + QList<ByteRange>{ByteRange{file.size(), 0}}) {
        appendRange(unused, ByteRange{at, range.offset - at});
        at = range.end();
    }
    qint64 written = 0;
    for (const ByteRange &range : std::as_const(unused)) {
        if (!file.seek(range.offset) || file.write(randomBytes(range.length)) != range.length)
            return -1;
        written += range.length;
    }
    return written;
}

bool extractFileSystem(const QString &image, qint64 offset, qint64 length, const QString &target)
{
    QFile file(image);
    return file.open(QIODevice::ReadOnly) && file.seek(offset) && writeFile(target, file.read(length));
}

// The files below from as a sorted list of relative paths and their SHA-256.
QStringList treeDigest(const QString &from)
{
    QStringList entries;
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries.append(QDir(from).relativeFilePath(path) + QLatin1Char(' ') +
                       QString::fromLatin1(sha256Hex(readFile(path))));
    }
    entries.sort();
    return entries;
}

bool checkAndCopyOut(const Layout &layout, const QString &fs, const QString &out)
{
    if (!QDir().mkpath(out))
        return false;
    if (isExt(layout))
        return run(QStringLiteral("e2fsck"), {QStringLiteral("-fn"), fs}) &&
               run(QStringLiteral("debugfs"),
                   {QStringLiteral("-R"), QStringLiteral("rdump /data %1").arg(out), fs});
    return run(QStringLiteral("fsck.fat"), {QStringLiteral("-n"), fs}) &&
           run(QStringLiteral("mcopy"),
               {QStringLiteral("-s"), QStringLiteral("-i"), fs, QStringLiteral("::/data"), out});
}

} // namespace

Q_DECLARE_METATYPE(Layout)
Q_DECLARE_METATYPE(Table)

class TestBlockMap : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void unusedBytesDoNotMatter_data();
    void unusedBytesDoNotMatter();
    void damagedTablesKeepEveryByte_data();
    void damagedTablesKeepEveryByte();
};

void TestBlockMap::initTestCase()
{
    for (const char *tool : {"mkfs.ext4", "mkfs.ext3", "mkfs.ext2", "resize2fs", "e2fsck", "debugfs",
                             "mkfs.fat", "fsck.fat", "mcopy", "sfdisk"}) {
        const QString name = QString::fromLatin1(tool);
        if (QStandardPaths::findExecutable(name).isEmpty() &&
            QStandardPaths::findExecutable(name, {QStringLiteral("/sbin"), QStringLiteral("/usr/sbin")})
                .isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 fehlt (e2fsprogs, dosfstools, mtools, fdisk)").arg(name)));
    }
}

void TestBlockMap::unusedBytesDoNotMatter_data()
{
    QTest::addColumn<Layout>("layout");
    const auto ext = [](const QString &type, const QStringList &options) {
        Layout layout;
        layout.type = type;
        layout.options = QStringList{QStringLiteral("-b"), QStringLiteral("4096"), QStringLiteral("-g"),
                                     QStringLiteral("4096")} +
                         options;
        return layout;
    };
    const auto fat = [](int bits, int sectorsPerCluster, qint64 sizeMiB, qint64 dataKiB) {
        Layout layout;
        layout.type = QStringLiteral("fat");
        layout.options = {QStringLiteral("-F"), QString::number(bits),
                          QStringLiteral("-s"), QString::number(sectorsPerCluster),
                          QStringLiteral("-i"), QStringLiteral("1234abcd")};
        layout.sizeMiB = sizeMiB;
        layout.dataKiB = dataKiB;
        layout.partitionType = QStringLiteral("c");
        return layout;
    };
    // Four-KiB blocks in groups of 4096 blocks: several groups in 64 MiB.
    QTest::newRow("ext4") << ext(QStringLiteral("ext4"), {});
    QTest::newRow("ext4-no-flex_bg") << ext(QStringLiteral("ext4"),
                                            {QStringLiteral("-O"), QStringLiteral("^flex_bg")});
    QTest::newRow("ext4-no-journal") << ext(QStringLiteral("ext4"),
                                            {QStringLiteral("-O"), QStringLiteral("^has_journal")});
    QTest::newRow("ext4-no-metadata_csum")
        << ext(QStringLiteral("ext4"), {QStringLiteral("-O"), QStringLiteral("^metadata_csum,uninit_bg")});
    QTest::newRow("ext4-no-checksums")
        << ext(QStringLiteral("ext4"), {QStringLiteral("-O"), QStringLiteral("^metadata_csum,^uninit_bg")});
    QTest::newRow("ext4-meta_bg") << ext(QStringLiteral("ext4"),
                                         {QStringLiteral("-O"), QStringLiteral("meta_bg,^resize_inode")});
    Layout oneKiB;
    oneKiB.type = QStringLiteral("ext4");
    oneKiB.options = {QStringLiteral("-b"), QStringLiteral("1024")};
    QTest::newRow("ext4-1k-blocks") << oneKiB;
    QTest::newRow("ext2") << ext(QStringLiteral("ext2"), {});
    QTest::newRow("ext3") << ext(QStringLiteral("ext3"), {});
    Layout enlarged = ext(QStringLiteral("ext4"), {});
    enlarged.sizeMiB = 32;
    enlarged.enlargedMiB = 100;
    QTest::newRow("ext4-resize2fs-enlarged") << enlarged;
    Layout gpt = ext(QStringLiteral("ext4"), {});
    gpt.table = Table::Gpt;
    gpt.partitionType = QStringLiteral("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    QTest::newRow("ext4-gpt") << gpt;
    Layout bare = ext(QStringLiteral("ext4"), {});
    bare.table = Table::None;
    QTest::newRow("ext4-bare") << bare;
    Layout moved = ext(QStringLiteral("ext4"), {});
    moved.bitmapAfterItsBlocks = true;
    moved.dataKiB = 20000; // fills group 0 and uses group 1
    QTest::newRow("ext4-bitmap-after-its-blocks") << moved;

    QTest::newRow("fat12-small-clusters") << fat(12, 1, 2, 600);
    QTest::newRow("fat12-large-clusters") << fat(12, 8, 14, 4000);
    QTest::newRow("fat16-small-clusters") << fat(16, 1, 24, 6000);
    QTest::newRow("fat16-large-clusters") << fat(16, 16, 64, 6000);
    QTest::newRow("fat32-small-clusters") << fat(32, 1, 64, 6000);
    QTest::newRow("fat32-large-clusters") << fat(32, 4, 160, 6000);
    Layout fatGpt = fat(32, 1, 64, 6000);
    fatGpt.table = Table::Gpt;
    fatGpt.partitionType = QStringLiteral("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    QTest::newRow("fat32-gpt") << fatGpt;
    Layout fatBare = fat(16, 4, 32, 6000);
    fatBare.table = Table::None;
    QTest::newRow("fat16-bare") << fatBare;
    Layout withRoms = fat(32, 1, 64, 6000);
    withRoms.romFiles = true;
    QTest::newRow("fat32-rom-files-put-in-on-the-way") << withRoms;
    Layout logical = ext(QStringLiteral("ext4"), {});
    logical.table = Table::Logical;
    QTest::newRow("ext4-logical-partition") << logical;
    Layout fatLogical = fat(16, 4, 32, 6000);
    fatLogical.table = Table::Logical;
    fatLogical.partitionType = QStringLiteral("e");
    QTest::newRow("fat16-logical-partition") << fatLogical;
    Layout unknown = fat(16, 4, 32, 6000);
    unknown.partitionType = QStringLiteral("da");
    unknown.readable = false;
    QTest::newRow("unknown-partition-type") << unknown;
}

void TestBlockMap::unusedBytesDoNotMatter()
{
    QFETCH(Layout, layout);
    QTemporaryDir dir;
    const QString fs = dir.filePath(QStringLiteral("fs.img"));
    const QString image = dir.filePath(QStringLiteral("image.img"));
    qint64 fsOffset = 0;
    QVERIFY(makeTree(dir.filePath(QStringLiteral("src")), layout.dataKiB, 1));
    QVERIFY(makeFileSystem(layout, dir.filePath(QStringLiteral("src")), fs));
    QVERIFY(makeImage(layout, fs, image, &fsOffset));
    const qint64 imageBytes = QFileInfo(image).size();

    QString mapped = image;
    if (layout.romFiles) {
        QVERIFY(run(QStringLiteral("mmd"),
                    {QStringLiteral("-i"), QStringLiteral("%1@@%2").arg(image).arg(fsOffset),
                     QStringLiteral("::/Rom")}));
        mapped = dir.filePath(QStringLiteral("patched.img"));
        // The map behind the patcher sees what the card gets: the same as the patched image's map.
        const QList<ByteRange> behindPatcher = patchAndMap(image, mapped, dir.path());
        QCOMPARE(behindPatcher, mapImage(mapped, 0, 2));
    }
    const QList<ByteRange> used = mapImage(mapped, BlockMap::defaultJoinGap, 2);
    // The verdicts rest only on what passed before each byte: any cut into pieces gives the same.
    QCOMPARE(mapImage(mapped, 0, 3), mapImage(mapped, 0, 4));
    QVERIFY(!used.isEmpty() && used.first().offset == 0);
    const qint64 usedBytes = totalLength(used);
    if (!layout.readable) {
        QCOMPARE(usedBytes, imageBytes);
        return;
    }
    // Outside the file system everything is used; inside, the files and metadata take less than half.
    const qint64 fsBytes = QFileInfo(fs).size();
    const qint64 usedInside = usedBytes - (imageBytes - fsBytes);
    QVERIFY2((usedInside < fsBytes / 2 || layout.bitmapAfterItsBlocks) && usedInside >= layout.dataKiB * 1024,
             qPrintable(QStringLiteral("%1 of %2 bytes used").arg(usedInside).arg(fsBytes)));

    if (layout.bitmapAfterItsBlocks) {
        // The group's blocks pass before its bitmap: all of them are used.
        const qint64 groupBytes = 4096 * 4096;
        const ByteRange group{fsOffset + movedBitmapGroup * groupBytes, groupBytes};
        QVERIFY(std::any_of(used.begin(), used.end(), [&](const ByteRange &range) {
            return range.offset <= group.offset && range.end() >= group.end();
        }));
    }
    QVERIFY(garbleUnused(mapped, used) == imageBytes - usedBytes);
    const QString garbled = dir.filePath(QStringLiteral("garbled.img"));
    QVERIFY(extractFileSystem(mapped, fsOffset, fsBytes, garbled));
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(checkAndCopyOut(layout, garbled, out));
    QCOMPARE(treeDigest(out + QStringLiteral("/data")), treeDigest(dir.filePath(QStringLiteral("src/data"))));
    if (layout.romFiles) {
        const QString rom = dir.filePath(QStringLiteral("rom.bin"));
        QVERIFY(run(QStringLiteral("mcopy"),
                    {QStringLiteral("-i"), garbled, QStringLiteral("::/Rom/rom.bin"), rom}));
        QCOMPARE(readFile(rom), romData());
    }
}

void TestBlockMap::damagedTablesKeepEveryByte_data()
{
    QTest::addColumn<Table>("table");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QByteArray>("bytes");
    // The second MBR entry: a FAT16 partition inside the first one.
    const QByteArray overlapping = QByteArray::fromHex("000000000e000000"
                                                       "0808000000100000");
    QTest::newRow("mbr-partitions-overlap") << Table::Mbr << qint64(446 + 16) << overlapping;
    // A changed byte in the first entry's name breaks the entries' CRC; the copy at the end is not read.
    QTest::newRow("gpt-entries-damaged") << Table::Gpt << qint64(1024 + 60) << QByteArray("X");
    QTest::newRow("gpt-header-damaged") << Table::Gpt << qint64(512 + 40) << QByteArray("X");
}

void TestBlockMap::damagedTablesKeepEveryByte()
{
    QFETCH(Table, table);
    QFETCH(qint64, offset);
    QFETCH(QByteArray, bytes);
    Layout layout;
    layout.type = QStringLiteral("fat");
    layout.options = {QStringLiteral("-F"), QStringLiteral("16")};
    layout.sizeMiB = 16;
    layout.dataKiB = 1000;
    layout.table = table;
    layout.partitionType =
        table == Table::Gpt ? QStringLiteral("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") : QStringLiteral("e");
    QTemporaryDir dir;
    const QString fs = dir.filePath(QStringLiteral("fs.img"));
    const QString image = dir.filePath(QStringLiteral("image.img"));
    qint64 fsOffset = 0;
    QVERIFY(makeTree(dir.filePath(QStringLiteral("src")), layout.dataKiB, 1));
    QVERIFY(makeFileSystem(layout, dir.filePath(QStringLiteral("src")), fs));
    QVERIFY(makeImage(layout, fs, image, &fsOffset));
    // Undamaged, the map reads the partition.
    QVERIFY(totalLength(mapImage(image, 0, 2)) < QFileInfo(image).size() / 2);

    QFile file(image);
    QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(offset) && file.write(bytes) == bytes.size());
    file.close();
    QCOMPARE(mapImage(image, 0, 2), (QList<ByteRange>{{0, QFileInfo(image).size()}}));
}

QTEST_GUILESS_MAIN(TestBlockMap)
#include "tst_blockmap.moc"
