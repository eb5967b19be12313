// SPDX-License-Identifier: GPL-3.0-or-later
#include "fatusage.h"

#include "fatlayout.h"

using namespace FatLayout;

namespace {

// Volumes with at most this many clusters get 12-bit FAT entries, and the cluster count is capped
// at fat32MaxClusters, so the bit array below stays bounded.
constexpr qint64 fat12MaxClusters = 4084;
constexpr qint64 fat32MaxClusters = 0x0FFFFFF5;
// FAT entries 0 and 1 describe no cluster, so the first cluster at dataBegin is number 2 and the
// bit array is indexed by cluster number from 0.
constexpr qint64 firstDataCluster = 2;

} // namespace

// The FAT size and total sector count each come from their 16-bit field, or from the 32-bit one
// when that field is zero; the fixed root directory is rounded up to whole sectors, so 513 root
// bytes in 512-byte sectors take 2.
std::unique_ptr<UsageReader> FatUsage::create(qint64 begin, qint64 partitionEnd, const QByteArray &bootSector)
{
    if (bootSector.size() < sectorSize || !looksLikeFatBootSector(bootSector) ||
        u16(bootSector, Mbr::signatureOffset) != 0xAA55)
        return nullptr;
    const qint64 sector = u16(bootSector, Boot::bytesPerSector);
    const qint64 fat16Size = u16(bootSector, Boot::sectorsPerFat16);
    const qint64 fatSectors = fat16Size != 0 ? fat16Size : u32(bootSector, Boot::sectorsPerFat32);
    const qint64 total16 = u16(bootSector, Boot::totalSectors16);
    const qint64 totalSectors = total16 != 0 ? total16 : u32(bootSector, Boot::totalSectors32);
    const qint64 rootSectors =
        (u16(bootSector, Boot::rootEntryCount) * qint64(entrySize) + sector - 1) / sector;
    const qint64 reserved = u16(bootSector, Boot::reservedSectors);
    const qint64 dataSector = reserved + u8(bootSector, Boot::fatCount) * fatSectors + rootSectors;
    const qint64 perCluster = u8(bootSector, Boot::sectorsPerCluster);
    if (dataSector >= totalSectors || begin + totalSectors * sector > partitionEnd)
        return nullptr;

    std::unique_ptr<FatUsage> reader(new FatUsage);
    reader->fatsBegin = begin + reserved * sector;
    reader->fatBytes = fatSectors * sector;
    reader->fatsEnd = reader->fatsBegin + u8(bootSector, Boot::fatCount) * reader->fatBytes;
    reader->dataBegin = begin + dataSector * sector;
    reader->clusterBytes = perCluster * sector;
    reader->volumeEnd = begin + totalSectors * sector;
    const qint64 clusters = qMin((totalSectors - dataSector) / perCluster, fat32MaxClusters);
    // A zero 16-bit FAT size means FAT32; otherwise the cluster count alone chooses between 12 and
    // 16 bits.
    reader->entryBits = fat16Size == 0 ? 32 : clusters <= fat12MaxClusters ? 12 : 16;
    // A FAT shorter than its clusters need leaves the rest undescribed: those stay used.
    reader->clusterCount = clusters;
    // One FAT copy of 512 bytes with 16-bit entries holds 256 entries, so with 1000 clusters the
    // array has 256 bits and clusterUsed reports every later cluster as used.
    reader->used =
        QBitArray(int(qMin(clusters + firstDataCluster, reader->fatBytes * 8 / reader->entryBits)));
    return reader;
}

void FatUsage::take(qint64 offset, const char *data, qint64 size)
{
    // Only bytes inside the FAT copies count; the modulo maps every copy onto the same entry
    // index, so a value other than zero in any copy marks the cluster, and bits are only ever set.
    const qint64 from = qMax(offset, fatsBegin);
    const qint64 to = qMin(offset + size, fatsEnd);
    for (qint64 at = from; at < to; ++at)
        takeFatByte((at - fatsBegin) % fatBytes, quint8(data[at - offset]));
}

// Marks the entries a FAT byte holds bits of, where those bits are not zero. FAT32 entries have 28
// bits: the top four of each are reserved.
void FatUsage::takeFatByte(qint64 indexInFat, quint8 byte)
{
    // Entries are little-endian, so the byte at index 3 mod 4 is an entry's top byte, and its high
    // nibble is the reserved bits.
    if (entryBits == 32 && indexInFat % 4 == 3)
        byte &= 0x0F;
    if (byte == 0)
        return;
    const qint64 lowBit = indexInFat * 8;
    // Each nibble is tested separately because a 12-bit entry can start mid-byte: in FAT12, byte
    // 1's low nibble (bit 8) belongs to entry 0 and its high nibble (bit 12) to entry 1.
    for (const qint64 bit : {lowBit, lowBit + 4}) {
        const quint8 nibble = bit == lowBit ? (byte & 0x0F) : (byte >> 4);
        const qint64 entry = bit / entryBits;
        if (nibble != 0 && entry < used.size())
            used.setBit(int(entry));
    }
}

bool FatUsage::clusterUsed(qint64 cluster) const
{
    return cluster >= used.size() || used.testBit(int(cluster));
}

UsageRun FatUsage::usageAt(qint64 pos, qint64 limit) const
{
    if (pos < dataBegin)
        return {true, qMin(limit, dataBegin)};
    const qint64 dataEnd = qMin(dataBegin + clusterCount * clusterBytes, volumeEnd);
    if (pos >= dataEnd)
        return {false, limit};
    // The run grows one cluster at a time while the verdict stays the same; with 4096-byte
    // clusters, pos = dataBegin + 5000 is cluster 3, whose run ends at least at dataBegin + 8192.
    qint64 cluster = (pos - dataBegin) / clusterBytes + firstDataCluster;
    const bool first = clusterUsed(cluster);
    qint64 end = dataBegin + (cluster - firstDataCluster + 1) * clusterBytes;
    while (end < qMin(limit, dataEnd) && clusterUsed(++cluster) == first)
        end += clusterBytes;
    return {first, qMin(limit, end)};
}
