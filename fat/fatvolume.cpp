// SPDX-License-Identifier: GPL-3.0-or-later
// Opening the image: finding the volume, checking its boot sector, geometry and the in-memory FAT.
#include "fail.h"
#include "fatimage.h"
#include "fatlayout.h"

using namespace FatLayout;

namespace {

// The FAT type follows from the cluster count alone: up to 4084 clusters is FAT12, which
// readGeometry refuses, and up to 65524 is FAT16.
constexpr quint32 fat12MaxClusters = 4084;
constexpr quint32 fat16MaxClusters = 65524;
// Cluster numbers from 0x0FFFFFF7 on are the bad-cluster and end marks; no data cluster may have one.
constexpr quint32 fat32MaxClusters = 0x0FFFFFF5;

bool isPowerOfTwo(quint32 value)
{
    // Subtracting one flips the lowest set bit and everything below it, so the AND is zero only
    // for a single set bit: 8 & 7 is 0, but 12 & 11 is 8. Zero is ruled out first because 0 & (0 -
    // 1) is also 0.
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

// These checks hold for both layouts: a sector size that is a power of two from 512 to 4096, a
// power-of-two cluster size (so never zero), and at least one reserved sector and one FAT.
bool FatLayout::hasPlausibleFatBasics(const QByteArray &boot)
{
    const quint32 bytesPerSector = u16(boot, Boot::bytesPerSector);
    return bytesPerSector >= 512 && bytesPerSector <= 4096 && isPowerOfTwo(bytesPerSector) &&
           isPowerOfTwo(u8(boot, Boot::sectorsPerCluster)) && u16(boot, Boot::reservedSectors) != 0 &&
           u8(boot, Boot::fatCount) != 0;
}

bool FatLayout::looksLikeFatBootSector(const QByteArray &sector)
{
    const quint8 jump = u8(sector, 0);
    // The first byte must be one of the two x86 jump opcodes that start a boot sector.
    if ((jump != 0xEB && jump != 0xE9) || !hasPlausibleFatBasics(sector))
        return false;
    const bool hasRootEntries = u16(sector, Boot::rootEntryCount) != 0;
    const bool hasFat16Size = u16(sector, Boot::sectorsPerFat16) != 0;
    // For the FAT16 layout, the root entry count and the 16-bit FAT size must both be set, so one
    // without the other is refused. If both are zero, the sector must have the FAT32 fields
    // instead: a FAT size and a root cluster of at least 2.
    if (hasRootEntries || hasFat16Size)
        return hasRootEntries && hasFat16Size;
    return u32(sector, Boot::sectorsPerFat32) != 0 && u32(sector, Boot::rootCluster) > 1;
}

bool FatImage::open(const QString &path, QString *error, QIODevice::OpenMode access)
{
    // Every earlier state is dropped first, so a failed open leaves the object closed.
    close();
    file.setFileName(path);
    // Unbuffered: a failed write must show at the write that failed, not at some later seek.
    if (!file.open(access | QIODevice::ExistingOnly | QIODevice::Unbuffered))
        return fail(error, QStringLiteral("Image kann nicht geöffnet werden: %1").arg(file.errorString()));
    // The image passed here is &file, so the device overload skips close() and keeps the file that
    // was just opened.
    return open(&file, error);
}

bool FatImage::open(QIODevice *image, QString *error)
{
    if (image != &file)
        close();
    device = image;
    windowBegin = 0;
    // Until the geometry is known, the window covers the whole device so locateVolume can read
    // tables anywhere. A negative size clamps to 0, and then every readAt returns empty.
    windowEnd = quint64(qMax<qint64>(device->size(), 0));
    const QByteArray sector0 = readAt(0, sectorSize);
    if (sector0.size() < sectorSize)
        return fail(error, QStringLiteral("Image ist zu klein"));
    if (!locateVolume(sector0, error))
        return false;
    // This is set as soon as a position is chosen, even if the boot sector checks below then fail.
    geo.volumeFound = true;
    const QByteArray boot = readAt(geo.partitionOffset, sectorSize);
    if (boot.size() < sectorSize)
        return fail(error, QStringLiteral("Bootsektor der Partition nicht lesbar"));
    return readGeometry(boot, error) && loadFat(error);
}

void FatImage::close()
{
    file.close();
    device = nullptr;
    fat.clear();
    fatPieceLoaded.clear();
    fatPieceDirty.clear();
    fatUnreadable = false;
    freeClusterDelta = 0;
    geo = FatGeometry();
    windowBegin = windowEnd = 0;
}

bool FatImage::readGeometry(const QByteArray &boot, QString *error)
{
    geo.rootEntryCount = u16(boot, Boot::rootEntryCount);
    // A nonzero root entry count selects the FAT16 layout. FAT32 keeps its root directory in a
    // cluster chain instead.
    const bool fat16Layout = geo.rootEntryCount != 0;
    geo.bytesPerSector = u16(boot, Boot::bytesPerSector);
    geo.sectorsPerCluster = u8(boot, Boot::sectorsPerCluster);
    geo.reservedSectors = u16(boot, Boot::reservedSectors);
    geo.fatCount = u8(boot, Boot::fatCount);
    geo.sectorsPerFat = fat16Layout ? u16(boot, Boot::sectorsPerFat16) : u32(boot, Boot::sectorsPerFat32);
    geo.rootCluster = fat16Layout ? 0 : u32(boot, Boot::rootCluster);
    geo.fsInfoSector = fat16Layout ? 0 : u16(boot, Boot::fsInfoSector);
    // Cluster numbers 0 and 1 are reserved, so a FAT32 root needs at least cluster 2.
    const bool fat32Valid = geo.rootCluster >= 2 && u16(boot, Boot::sectorsPerFat16) == 0;
    if (!hasPlausibleFatBasics(boot) || geo.sectorsPerFat == 0 || (!fat16Layout && !fat32Valid))
        return fail(error, QStringLiteral("Die Partition ist kein gültiges FAT16/FAT32"));

    // 64-bit arithmetic: a hostile boot sector must not wrap the layout back into range.
    const quint32 total32 = u32(boot, Boot::totalSectors32);
    // The 16-bit total is used only when the 32-bit field is zero.
    const quint64 totalSectors = total32 != 0 ? total32 : u16(boot, Boot::totalSectors16);
    // The division rounds up: 100 entries of 32 bytes in 512-byte sectors are 3200 bytes, which is
    // 6.25 sectors, so 7.
    const quint64 rootDirSectors =
        (quint64(geo.rootEntryCount) * entrySize + geo.bytesPerSector - 1) / geo.bytesPerSector;
    const quint64 metadataSectors = geo.reservedSectors + quint64(geo.fatCount) * geo.sectorsPerFat;
    const quint64 firstDataSector = metadataSectors + rootDirSectors;
    // An empty or negative data area is refused. Since totalSectors fits in 32 bits, this also
    // makes the cast below lossless.
    if (firstDataSector >= totalSectors)
        return fail(error, QStringLiteral("Ungültige Größenangaben im Bootsektor"));
    geo.firstDataSector = quint32(firstDataSector);
    geo.bytesPerCluster = geo.bytesPerSector * geo.sectorsPerCluster;
    // A partial cluster at the end is dropped. sectorsPerCluster is nonzero because the
    // plausibility check above passed.
    geo.clusterCount = quint32((totalSectors - firstDataSector) / geo.sectorsPerCluster);

    if (fat16Layout) {
        if (geo.clusterCount <= fat12MaxClusters)
            return fail(error, QStringLiteral("FAT12 wird nicht unterstützt (nur FAT16 und FAT32)"));
        if (geo.clusterCount > fat16MaxClusters)
            return fail(error, QStringLiteral("Ungültige Clusteranzahl für FAT16"));
        geo.fatType = 16;
        geo.endOfChainMin = 0xFFF8;
        geo.endOfChainMark = 0xFFFF;
    } else {
        // FAT32 is capped so that no data cluster number reaches the range of the mark values.
        geo.clusterCount = qMin(geo.clusterCount, fat32MaxClusters);
    }
    // This is an absolute offset in the image. With FAT32's zero root entry count, it equals the
    // start of the data area.
    geo.rootDirOffset = metadataSectors * geo.bytesPerSector + geo.partitionOffset;
    geo.volumeEnd = geo.partitionOffset + totalSectors * geo.bytesPerSector;
    if (quint64(device->size()) < geo.volumeEnd)
        return fail(error, QStringLiteral("Das Image ist kürzer als die Partition (beschädigt?)"));
    // Writes past the partition would land in the next one.
    if (geo.volumeEnd > geo.partitionEnd)
        return fail(error, QStringLiteral("Im Image reicht das FAT-Dateisystem über seine Partition hinaus"));
    // From here on, readAt and writeAt reach only the volume itself.
    windowBegin = geo.partitionOffset;
    windowEnd = geo.volumeEnd;
    return true;
}

quint64 FatImage::fatCopyOffset(quint32 copy) const
{
    // The FAT copies lie back to back after the reserved sectors. With 32 reserved sectors, 1000
    // sectors per FAT and 512-byte sectors, copy 1 starts at (32 + 1000) × 512 = 528384 bytes past
    // the partition offset.
    return (geo.reservedSectors + quint64(copy) * geo.sectorsPerFat) * geo.bytesPerSector +
           geo.partitionOffset;
}

bool FatImage::isInWindow(quint64 offset, quint64 length) const
{
    // The test compares length with windowEnd - offset only once offset ≤ windowEnd holds, so
    // offset + length can never wrap. A zero length exactly at windowEnd passes.
    return offset >= windowBegin && offset <= windowEnd && length <= windowEnd - offset;
}

QByteArray FatImage::readAt(quint64 offset, quint64 length)
{
    // The read can still come back short, so callers compare the result's size, as open does.
    if (!device || !isInWindow(offset, length) || !device->seek(qint64(offset)))
        return QByteArray();
    return device->read(qint64(length));
}

bool FatImage::writeAt(quint64 offset, const QByteArray &bytes)
{
    if (!device || !isInWindow(offset, quint64(bytes.size())) || !device->seek(qint64(offset)))
        return false;
    // Success means that every byte was written, not just some of them.
    return device->write(bytes) == bytes.size();
}

quint64 FatImage::clusterOffset(quint32 n) const
{
    // Data clusters are numbered from 2. With a first data sector of 2080, 8 sectors per cluster
    // and 512-byte sectors, cluster 5 lies at (3 × 8 + 2080) × 512 = 1077248 bytes past the
    // partition offset.
    return ((quint64(n) - 2) * geo.sectorsPerCluster + geo.firstDataSector) * geo.bytesPerSector +
           geo.partitionOffset;
}

QByteArray FatImage::readCluster(quint32 n)
{
    // An invalid number gives an empty array, just as a read outside the window does.
    if (!isValidCluster(n))
        return QByteArray();
    return readAt(clusterOffset(n), geo.bytesPerCluster);
}
