// SPDX-License-Identifier: GPL-3.0-or-later
#include "extusage.h"

#include "checksums.h"
#include "fatlayout.h"

#include <algorithm>

using FatLayout::u16;
using FatLayout::u32;
using FatLayout::u8;

namespace {

constexpr int superblockOffset = 1024;
constexpr int superblockSize = 1024;
// Caps the group count at 262144; readSuperblock refuses more, which bounds the groups list and
// the per-group loops.
constexpr quint64 maxGroups = quint64(1) << 18;

namespace Super {
constexpr int inodesCount = 0x00;
constexpr int blocksCountLow = 0x04;
constexpr int firstDataBlock = 0x14;
constexpr int logBlockSize = 0x18;
constexpr int blocksPerGroup = 0x20;
constexpr int inodesPerGroup = 0x28;
constexpr int magic = 0x38;
constexpr int revision = 0x4C;
constexpr int uuid = 0x68;
constexpr int uuidLength = 16;
constexpr int checksumSeed = 0x270;
constexpr int inodeSize = 0x58;
constexpr int compat = 0x5C;
constexpr int incompat = 0x60;
constexpr int roCompat = 0x64;
constexpr int reservedGdtBlocks = 0xCE;
constexpr int journalInode = 0xE0;
constexpr int journalBackupType = 0xFD;
constexpr int descriptorSize = 0xFE;
constexpr int firstMetaGroup = 0x104;
constexpr int journalBlocks = 0x10C;
constexpr int blocksCountHigh = 0x150;
constexpr int checksumType = 0x175;
constexpr int backupGroups = 0x24C;
constexpr int checksum = 0x3FC;
} // namespace Super

namespace Compat {
constexpr quint32 hasJournal = 0x4;
constexpr quint32 sparseSuper2 = 0x200;
} // namespace Compat

// What changes where blocks lie or what a bitmap means is in these sets only when understood.
namespace Incompat {
constexpr quint32 metaGroups = 0x10;
constexpr quint32 is64Bit = 0x80;
constexpr quint32 checksumSeedKept = 0x2000;
constexpr quint32 known = 0x2 /*filetype*/ | 0x4 /*recover*/ | metaGroups | 0x40 /*extents*/ | is64Bit |
                          0x100 /*mmp*/ | 0x200 /*flex_bg*/ | 0x400 /*ea_inode*/ | checksumSeedKept |
                          0x4000 /*largedir*/ | 0x8000 /*inline_data*/ | 0x10000 /*encrypt*/ |
                          0x20000 /*casefold*/;
} // namespace Incompat

namespace RoCompat {
constexpr quint32 sparseSuper = 0x1;
constexpr quint32 groupChecksums = 0x10;
constexpr quint32 metadataChecksums = 0x400;
constexpr quint32 known = sparseSuper | 0x2 /*large_file*/ | 0x4 /*btree_dir*/ | 0x8 /*huge_file*/ |
                          groupChecksums | 0x20 /*dir_nlink*/ | 0x40 /*extra_isize*/ | 0x100 /*quota*/ |
                          metadataChecksums | 0x1000 /*readonly*/ | 0x2000 /*project*/ | 0x8000 /*verity*/ |
                          0x10000 /*orphan_present*/;
} // namespace RoCompat

namespace Descriptor {
constexpr int blockBitmap = 0x00;
constexpr int inodeBitmap = 0x04;
constexpr int inodeTable = 0x08;
constexpr int flags = 0x12;
constexpr int checksum = 0x1E;
constexpr int highHalves = 0x20; // the same three fields' upper 32 bits, in 64-byte descriptors
constexpr quint16 blockUninit = 0x2;
} // namespace Descriptor

constexpr quint16 extMagic = 0xEF53;
constexpr quint16 extentMagic = 0xF30A;
constexpr int journalBackupIsBlocks = 1;
constexpr int extentHeaderSize = 12;
constexpr int extentSize = 12;
constexpr int maxInodeExtents = 4;
constexpr quint16 uninitExtentLength = 32768;

// True for 1 and each power of base: divides base out while it goes evenly, so 49 with 7 ends at 1
// while 21 with 7 stays 21; 0 gives false.
bool isPowerOf(quint64 value, quint64 base)
{
    while (value > 1 && value % base == 0)
        value /= base;
    return value == 1;
}

quint64 ceilDiv(quint64 value, quint64 divisor)
{
    return (value + divisor - 1) / divisor;
}

} // namespace

ExtUsage::ExtUsage(qint64 start) : begin(start), wanted(start)
{}

// Needs the partition's first 2048 bytes, enough for the superblock; null when shorter or refused.
// Every group's fixed metadata and the journal are laid out and sorted before the descriptor
// blocks are wanted, because isMetadata's binary search needs sorted spans.
std::unique_ptr<UsageReader> ExtUsage::create(qint64 begin, qint64 partitionEnd, const QByteArray &head)
{
    if (head.size() < superblockOffset + superblockSize)
        return nullptr;
    const QByteArray superblock = head.mid(superblockOffset, superblockSize);
    std::unique_ptr<ExtUsage> reader(new ExtUsage(begin));
    if (!reader->readSuperblock(superblock, partitionEnd - begin))
        return nullptr;
    for (quint64 group = 0; group < reader->groupCount; ++group)
        reader->addGroupLayout(group);
    reader->addJournal(superblock);
    reader->orderMetadata();
    reader->wantDescriptors();
    return reader;
}

bool ExtUsage::readSuperblock(const QByteArray &sb, qint64 partitionBytes)
{
    // Only revision 0 or 1 and block sizes from 1 KiB to 64 KiB pass; readFeatures runs inside
    // this test since is64Bit and descriptorSize, used below, come from it.
    if (u16(sb, Super::magic) != extMagic || u32(sb, Super::revision) > 1 ||
        u32(sb, Super::logBlockSize) > 6 || !readFeatures(sb))
        return false;
    blockSize = quint64(1024) << u32(sb, Super::logBlockSize);
    blocksCount =
        u32(sb, Super::blocksCountLow) | (is64Bit ? quint64(u32(sb, Super::blocksCountHigh)) << 32 : 0);
    firstDataBlock = u32(sb, Super::firstDataBlock);
    blocksPerGroup = u32(sb, Super::blocksPerGroup);
    const quint64 inodesPerGroup = u32(sb, Super::inodesPerGroup);
    const quint64 inodeSize = u32(sb, Super::revision) == 0 ? 128 : u16(sb, Super::inodeSize);
    // With 1 KiB blocks the superblock at byte 1024 is block 1, the first data block; with larger
    // blocks it lies in block 0. A one-block bitmap has 8 * blockSize bits, which bounds blocks
    // and inodes per group, and the file system must fit its partition.
    if (firstDataBlock != (blockSize == 1024 ? 1 : 0) || blocksPerGroup < 8 || blocksPerGroup % 8 != 0 ||
        blocksPerGroup > 8 * blockSize || blocksCount <= firstDataBlock ||
        blocksCount > quint64(partitionBytes) / blockSize || inodesPerGroup == 0 ||
        inodesPerGroup > 8 * blockSize || inodeSize < 128 || inodeSize > blockSize ||
        !isPowerOf(inodeSize, 2))
        return false;
    // E.g. 1,000,000 blocks of 4 KiB from block 0 with 32768 per group make 31 groups (30.5
    // rounded up); with 64-byte descriptors 64 fit a block, so one descriptor block.
    groupCount = ceilDiv(blocksCount - firstDataBlock, blocksPerGroup);
    descriptorBlocks = ceilDiv(groupCount, blockSize / descriptorSize);
    inodeTableBlocks = ceilDiv(inodesPerGroup * inodeSize, blockSize);
    reservedDescriptorBlocks = u16(sb, Super::reservedGdtBlocks);
    // Without meta_bg every descriptor block follows the superblock, so firstMetaGroup becomes
    // descriptorBlocks and descriptorBlock() never takes its meta-group path.
    firstMetaGroup = metaGroups ? u32(sb, Super::firstMetaGroup) : descriptorBlocks;
    // The inode count must equal inodesPerGroup times the groups, a cross-check of the
    // superblock's fields.
    if (groupCount > maxGroups || u32(sb, Super::inodesCount) != inodesPerGroup * groupCount ||
        reservedDescriptorBlocks > blockSize / 4 || firstMetaGroup > descriptorBlocks)
        return false;
    // Every group starts Unknown, which blockUsed treats as used until its descriptor passes.
    groups = QList<Group>(qsizetype(groupCount), Group::Unknown);
    return true;
}

bool ExtUsage::readFeatures(const QByteArray &sb)
{
    const quint32 incompat = u32(sb, Super::incompat);
    const quint32 roCompat = u32(sb, Super::roCompat);
    if ((incompat & ~Incompat::known) != 0 || (roCompat & ~RoCompat::known) != 0)
        return false;
    metaGroups = incompat & Incompat::metaGroups;
    is64Bit = incompat & Incompat::is64Bit;
    sparseSuper = roCompat & RoCompat::sparseSuper;
    sparseSuper2 = u32(sb, Super::compat) & Compat::sparseSuper2;
    backupGroups[0] = u32(sb, Super::backupGroups);
    backupGroups[1] = u32(sb, Super::backupGroups + 4);
    // Uninit flags are believed only where descriptors carry some checksum.
    uninitTrusted = roCompat & (RoCompat::groupChecksums | RoCompat::metadataChecksums);
    metadataChecksums = roCompat & RoCompat::metadataChecksums;
    uuid = sb.mid(Super::uuid, Super::uuidLength);
    // The seed is kept in the superblock or else is the CRC32C of the UUID.
    checksumSeed = incompat & Incompat::checksumSeedKept
                       ? u32(sb, Super::checksumSeed)
                       : extCrc32c(0xFFFFFFFF, uuid.constData(), uuid.size());
    if (is64Bit) {
        descriptorSize = u16(sb, Super::descriptorSize);
        if (descriptorSize < 64 || descriptorSize > 1024 || !isPowerOf(descriptorSize, 2))
            return false;
    }
    // Without metadata_csum there is no superblock checksum to test; with it, the checksum type
    // must be 1 and the CRC32C over all bytes before the checksum field must match.
    if (!(roCompat & RoCompat::metadataChecksums))
        return true;
    return u8(sb, Super::checksumType) == 1 &&
           extCrc32c(0xFFFFFFFF, sb.constData(), Super::checksum) == u32(sb, Super::checksum);
}

// Group 0 always holds a superblock; with sparse_super2 only the two groups the superblock names
// do; with sparse_super group 1 and powers of 3, 5 and 7 (3, 5, 7, 9, 25, 27, 49, ...); without it
// every group.
bool ExtUsage::hasSuper(quint64 group) const
{
    if (group == 0)
        return true;
    if (sparseSuper2)
        return group == backupGroups[0] || group == backupGroups[1];
    return !sparseSuper || group == 1 || isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

// Before firstMetaGroup, descriptor blocks follow the primary superblock; later ones lie in the
// first group of their meta group, after its superblock copy if any. E.g. 4 KiB blocks, 64-byte
// descriptors: index 3 lies in group 192.
quint64 ExtUsage::descriptorBlock(quint64 index) const
{
    if (index < firstMetaGroup)
        return firstDataBlock + 1 + index;
    const quint64 group = index * (blockSize / descriptorSize);
    return groupStart(group) + (hasSuper(group) ? 1 : 0);
}

// A superblock backup is followed by the descriptor blocks before meta_bg and the reserved ones;
// with meta_bg, the first, second and last group of each meta group hold its descriptor block.
void ExtUsage::addGroupLayout(quint64 group)
{
    // The superblock block, the descriptor blocks before meta_bg and the reserved ones, counted
    // from the group's start.
    if (hasSuper(group))
        addMetadata(groupStart(group), 1 + firstMetaGroup + reservedDescriptorBlocks);
    const quint64 perBlock = blockSize / descriptorSize;
    const quint64 inMetaGroup = group % perBlock;
    if (metaGroups && group / perBlock >= firstMetaGroup &&
        (inMetaGroup == 0 || inMetaGroup == 1 || inMetaGroup == perBlock - 1))
        addMetadata(groupStart(group) + (hasSuper(group) ? 1 : 0), 1);
}

// The superblock keeps a copy of the journal inode's block map; where that is a shallow extent
// tree, the journal's blocks are known before any inode passes.
void ExtUsage::addJournal(const QByteArray &sb)
{
    // Only with a journal, its inode, and the superblock's copy of its block map.
    if (!(u32(sb, Super::compat) & Compat::hasJournal) || u32(sb, Super::journalInode) == 0 ||
        u8(sb, Super::journalBackupType) != journalBackupIsBlocks)
        return;
    const QByteArray map = sb.mid(Super::journalBlocks, extentHeaderSize + maxInodeExtents * extentSize);
    // The header's entry count, capped at the four extents the copy holds.
    const int extents = qMin<int>(u16(map, 2), maxInodeExtents);
    // Depth 0: the entries are leaf extents pointing straight at the journal's blocks.
    if (u16(map, 0) != extentMagic || u16(map, 6) != 0)
        return;
    for (int i = 0; i < extents; ++i) {
        const int at = extentHeaderSize + i * extentSize;
        const quint16 length = u16(map, at + 4);
        const quint64 start = quint64(u16(map, at + 6)) << 32 | u32(map, at + 8);
        // A length above 32768 marks an unwritten extent of length minus 32768, so 32778 means 10
        // blocks.
        addMetadata(start, length > uninitExtentLength ? length - uninitExtentLength : length);
    }
}

void ExtUsage::wantDescriptors()
{
    // Descriptor blocks are tagged DescriptorTag + index and block bitmaps by their group number,
    // so take() tells them apart.
    for (quint64 index = 0; index < descriptorBlocks; ++index)
        wanted.want(begin + qint64(descriptorBlock(index) * blockSize), qint64(blockSize),
                    DescriptorTag + qint64(index));
}

void ExtUsage::take(qint64 offset, const char *data, qint64 size)
{
    // Descriptor arrivals add metadata and want their groups' bitmaps; bitmap arrivals mark groups
    // Known.
    const QList<WantedBytes::Arrival> arrived = wanted.take(offset, data, size);
    for (const WantedBytes::Arrival &arrival : arrived) {
        if (arrival.tag >= DescriptorTag)
            readDescriptors(quint64(arrival.tag - DescriptorTag), arrival.bytes);
        else
            readBitmap(quint64(arrival.tag), arrival.bytes);
    }
    // Only readDescriptor adds metadata, so the spans need sorting again only after arrivals.
    if (!arrived.isEmpty())
        orderMetadata();
}

void ExtUsage::readDescriptors(quint64 index, const QByteArray &block)
{
    const quint64 perBlock = blockSize / descriptorSize;
    // The last descriptor block may be partly filled, so the loop stops at groupCount. A bad
    // descriptor sets broken, which makes blockUsed call every block used.
    const quint64 last = qMin(groupCount, (index + 1) * perBlock);
    for (quint64 group = index * perBlock; group < last; ++group) {
        const qsizetype at = qsizetype((group - index * perBlock) * descriptorSize);
        if (!readDescriptor(group, block.mid(at, qsizetype(descriptorSize))))
            broken = true;
    }
}

bool ExtUsage::readDescriptor(quint64 group, const QByteArray &descriptor)
{
    const bool wide = is64Bit && descriptorSize >= 64;
    const auto location = [&](int field) {
        return u32(descriptor, field) |
               (wide ? quint64(u32(descriptor, field + Descriptor::highHalves)) << 32 : 0);
    };
    const quint64 blockBitmap = location(Descriptor::blockBitmap);
    const quint64 inodeBitmap = location(Descriptor::inodeBitmap);
    const quint64 inodeTable = location(Descriptor::inodeTable);
    // Writing count <= blocksCount - block keeps block + count from overflowing.
    const auto inRange = [&](quint64 block, quint64 count) {
        return block >= firstDataBlock && block < blocksCount && count <= blocksCount - block;
    };
    if (!inRange(blockBitmap, 1) || !inRange(inodeBitmap, 1) || !inRange(inodeTable, inodeTableBlocks))
        return false;
    ++descriptorsKnown;
    addMetadata(blockBitmap, 1);
    addMetadata(inodeBitmap, 1);
    addMetadata(inodeTable, inodeTableBlocks);
    // A BLOCK_UNINIT group has no bitmap written; it counts as free only if checksums are on and
    // this descriptor's matches, otherwise it stays pending and, with no bitmap wanted, used.
    if (u16(descriptor, Descriptor::flags) & Descriptor::blockUninit) {
        groups[qsizetype(group)] = uninitTrusted && descriptorChecksumMatches(group, descriptor)
                                       ? Group::Uninit
                                       : Group::BitmapPending;
        return true;
    }
    groups[qsizetype(group)] = Group::BitmapPending;
    wanted.want(begin + qint64(blockBitmap * blockSize), qint64(blockSize), qint64(group));
    return true;
}

// The checksum covers the group's number (little-endian) and the descriptor without its checksum field.
bool ExtUsage::descriptorChecksumMatches(quint64 group, const QByteArray &descriptor) const
{
    // Group 258 gives the bytes 02 01 00 00.
    const char number[4] = {char(group), char(group >> 8), char(group >> 16), char(group >> 24)};
    const QByteArray before = descriptor.left(Descriptor::checksum);
    const QByteArray after = descriptor.mid(Descriptor::checksum + 2);
    quint16 sum = 0;
    // With metadata_csum, the low 16 bits of CRC32C over seed, group number and the descriptor
    // with its field zeroed; otherwise CRC-16 over UUID, group number and the descriptor around
    // the field.
    if (metadataChecksums) {
        const QByteArray zeroed = before + QByteArray(2, '\0') + after;
        sum = quint16(extCrc32c(extCrc32c(checksumSeed, number, 4), zeroed.constData(), zeroed.size()));
    } else {
        sum = extCrc16(extCrc16(0xFFFF, uuid.constData(), uuid.size()), number, 4);
        sum = extCrc16(extCrc16(sum, before.constData(), before.size()), after.constData(), after.size());
    }
    return sum == u16(descriptor, Descriptor::checksum);
}

void ExtUsage::readBitmap(quint64 group, const QByteArray &block)
{
    // One bit per block of the group, lowest bit of each byte first; the rest of the block is
    // ignored.
    bitmaps.insert(group, QBitArray::fromBits(block.constData(), qsizetype(blocksPerGroup)));
    groups[qsizetype(group)] = Group::Known;
}

void ExtUsage::addMetadata(quint64 first, quint64 count)
{
    const quint64 end = qMin(blocksCount, first + count);
    if (first < end)
        metadata.append(Span{first, end});
}

// Sorts by start and joins spans that touch or overlap, e.g. [5,8) and [8,10) into [5,10), for
// isMetadata's binary search.
void ExtUsage::orderMetadata()
{
    std::sort(metadata.begin(), metadata.end(),
              [](const Span &a, const Span &b) { return a.first < b.first; });
    QList<Span> joined;
    for (const Span &span : std::as_const(metadata)) {
        if (!joined.isEmpty() && span.first <= joined.last().end)
            joined.last().end = qMax(joined.last().end, span.end);
        else
            joined.append(span);
    }
    metadata = joined;
}

bool ExtUsage::isMetadata(quint64 block) const
{
    // The last span starting at or before block decides.
    const auto after = std::upper_bound(metadata.begin(), metadata.end(), block,
                                        [](quint64 value, const Span &span) { return value < span.first; });
    return after != metadata.begin() && block < (after - 1)->end;
}

bool ExtUsage::blockUsed(quint64 block) const
{
    if (block >= blocksCount)
        return false;
    if (broken || block < firstDataBlock || isMetadata(block))
        return true;
    const quint64 group = (block - firstDataBlock) / blocksPerGroup;
    switch (groups[qsizetype(group)]) {
    case Group::Known:
        return bitmaps.constFind(group)->testBit(qsizetype(block - groupStart(group)));
    // An uninit group counts as free only once every descriptor has been read, since a later one
    // could still place metadata such as an inode table inside it.
    case Group::Uninit:
        return descriptorsKnown < groupCount;
    default:
        return true;
    }
}

UsageRun ExtUsage::usageAt(qint64 pos, qint64 limit) const
{
    // Extends the run while blocks share the first one's verdict, stopping at limit or the file
    // system's end. E.g. 4 KiB blocks, blocks 10 and 11 used, 12 free, pos in block 10: {true,
    // begin + 12 * 4096}.
    quint64 block = quint64(pos - begin) / blockSize;
    if (block >= blocksCount)
        return {false, limit};
    const bool first = blockUsed(block);
    const qint64 stop = qMin(limit, begin + qint64(blocksCount * blockSize));
    qint64 end = begin + qint64((block + 1) * blockSize);
    while (end < stop && blockUsed(++block) == first)
        end += qint64(blockSize);
    return {first, qMin(limit, end)};
}
