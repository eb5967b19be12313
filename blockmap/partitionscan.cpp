// SPDX-License-Identifier: GPL-3.0-or-later
#include "partitionscan.h"

#include "checksums.h"
#include "fatlayout.h"

#include <QUuid>
#include <limits>

using namespace FatLayout;

namespace {

constexpr qint64 lba = qint64(Mbr::lbaSize);
constexpr int maxChainLength = 128;
constexpr qint64 bareHeadSize = 2048;              // what tells a bare FAT or ext volume
// Every LBA is bounded by maxVolumeEnd / lba before it is multiplied, so byte offsets stay far
// inside qint64.
constexpr quint64 maxVolumeEnd = quint64(1) << 60; // far beyond any card, far from overflow
constexpr int gptHeaderSizeOffset = 12;
constexpr int gptHeaderCrcOffset = 16;
constexpr int gptMinHeaderSize = 92;
constexpr int gptOwnLbaOffset = 24;
constexpr int gptEntriesCrcOffset = 88;

// A primary entry of one of these types starts the chain of extended boot records that readEbr
// follows.
bool isExtendedType(quint8 type)
{
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// FAT12/16/32 in their CHS and LBA forms, and Linux.
bool isReadableMbrType(quint8 type)
{
    switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x83:
        return true;
    default:
        return false;
    }
}

// A GUID as a GPT stores it: its first three fields little-endian.
QByteArray gptGuid(const char *text)
{
    // QUuid yields the RFC 4122 byte order; reversing the first 4, next 2 and next 2 bytes gives
    // the order a GPT entry stores, so entries compare byte for byte.
    QByteArray bytes = QUuid(QLatin1String(text)).toRfc4122();
    std::reverse(bytes.begin(), bytes.begin() + 4);
    std::reverse(bytes.begin() + 4, bytes.begin() + 6);
    std::reverse(bytes.begin() + 6, bytes.begin() + 8);
    return bytes;
}

bool isReadableGptType(const QByteArray &type)
{
    static const QList<QByteArray> readable = {
        gptGuid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), // basic data
        gptGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), // EFI system
        gptGuid("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), // Linux file system
        gptGuid("4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"), // Linux root, x86-64
        gptGuid("B921B045-1DF0-41C3-AF44-4C6F280D3FAE"), // Linux root, 64-bit ARM
        gptGuid("69DAD710-2CE4-4E3C-B16C-21A1D49ABED3"), // Linux root, 32-bit ARM
        gptGuid("933AC7E1-2EB4-4F13-B844-0E14E2AEF915"), // Linux home
    };
    return readable.contains(type);
}

bool hasBootSignature(const QByteArray &sector)
{
    return u16(sector, Mbr::signatureOffset) == 0xAA55;
}

} // namespace

PartitionScan::PartitionScan()
{
    // Both the first sector and the longer head are wanted from offset 0; readMbr decides bare,
    // which the head's arrival then reads.
    wanted.want(0, lba, MbrTag);
    wanted.want(0, bareHeadSize, HeadTag);
}

QList<FoundVolume> PartitionScan::take(qint64 offset, const char *data, qint64 size)
{
    for (const WantedBytes::Arrival &arrival : wanted.take(offset, data, size)) {
        switch (arrival.tag) {
        case MbrTag:
            readMbr(arrival.bytes);
            break;
        case HeadTag:
            if (bare)
                found.append(FoundVolume{0, std::numeric_limits<qint64>::max(), arrival.bytes});
            break;
        case GptHeaderTag:
            readGptHeader(arrival.bytes);
            break;
        case GptEntriesTag:
            readGptEntries(arrival.bytes);
            break;
        default:
            // Every other tag is an extended boot record, whose sector number is its arrival
            // offset divided by the sector size.
            readEbr(quint64(arrival.offset / lba), arrival.bytes);
        }
    }
    return std::exchange(found, {});
}

void PartitionScan::readMbr(const QByteArray &sector)
{
    // A first sector that is itself a FAT boot sector, or that lacks the boot signature, is taken
    // as a bare volume, and none of its table entries are read.
    bare = looksLikeFatBootSector(sector) || !hasBootSignature(sector);
    if (bare)
        return;
    for (int i = 0; i < 4; ++i) {
        // A single protective entry makes the disk a GPT, and every other MBR entry is then
        // ignored.
        if (u8(sector, Mbr::firstEntry + i * Mbr::entryLength + Mbr::typeOffset) == Mbr::protectiveType) {
            wanted.want(qint64(Gpt::headerOffset), lba, GptHeaderTag);
            return;
        }
    }
    for (int i = 0; i < 4; ++i) {
        const int entry = Mbr::firstEntry + i * Mbr::entryLength;
        const quint8 type = u8(sector, entry + Mbr::typeOffset);
        const quint64 first = u32(sector, entry + Mbr::firstSectorOffset);
        const quint64 count = u32(sector, entry + Mbr::sectorCountOffset);
        // Only the first extended entry with a nonzero start and size is followed; later ones are
        // neither followed nor added as volumes.
        if (isExtendedType(type) && extendedEnd == 0 && first != 0 && count != 0) {
            extendedLba = first;
            extendedEnd = first + count;
            wanted.want(qint64(first) * lba, lba, EbrTag);
        } else if (isReadableMbrType(type)) {
            addVolume(first, count);
        }
    }
}

// A logical partition lies inside the extended one; the chain only goes forward, so it ends.
void PartitionScan::readEbr(quint64 ebrLba, const QByteArray &sector)
{
    // The chain stops at a sector without the boot signature or after maxChainLength records.
    if (!hasBootSignature(sector) || ++chainLength > maxChainLength)
        return;
    const int logical = Mbr::firstEntry;
    // The logical partition's start is relative to this record, but the link is relative to the
    // extended partition's start: with the extended partition at 2048 and this record at 4096,
    // offsets 63 and 10000 give a logical partition at 4159 and the next record at 12048.
    const quint64 first = ebrLba + u32(sector, logical + Mbr::firstSectorOffset);
    const quint64 count = u32(sector, logical + Mbr::sectorCountOffset);
    if (isReadableMbrType(u8(sector, logical + Mbr::typeOffset)) && first + count <= extendedEnd)
        addVolume(first, count);
    const int link = Mbr::firstEntry + Mbr::entryLength;
    const quint64 next = extendedLba + u32(sector, link + Mbr::firstSectorOffset);
    // The next record must lie strictly after this one and inside the extended partition, so each
    // link moves forward.
    if (isExtendedType(u8(sector, link + Mbr::typeOffset)) && next > ebrLba && next < extendedEnd)
        wanted.want(qint64(next) * lba, lba, EbrTag);
}

void PartitionScan::readGptHeader(const QByteArray &header)
{
    const quint32 headerSize = u32(header, gptHeaderSizeOffset);
    // The header must carry the signature, have a size between the minimum and one sector, and
    // name LBA 1 as its own location.
    if (!header.startsWith(Gpt::signature) || headerSize < gptMinHeaderSize || headerSize > lba ||
        u64(header, gptOwnLbaOffset) != 1)
        return;
    // The CRC covers headerSize bytes with its own field zeroed, so a copy is zeroed rather than
    // the header itself.
    QByteArray zeroed = header.left(headerSize);
    putU32(zeroed, gptHeaderCrcOffset, 0);
    if (gptCrc32(zeroed.constData(), zeroed.size()) != u32(header, gptHeaderCrcOffset))
        return;
    const quint64 entriesLba = u64(header, Gpt::entriesLbaOffset);
    const quint64 count = u32(header, Gpt::entryCountOffset);
    gptEntrySize = u32(header, Gpt::entrySizeOffset);
    gptEntriesCrc = u32(header, gptEntriesCrcOffset);
    // The entry size must be at least the minimum and a multiple of 8, and the entries' total size
    // must stay within what WantedBytes accepts.
    if (gptEntrySize < Gpt::minEntrySize || gptEntrySize % 8 != 0 || entriesLba >= maxVolumeEnd / lba ||
        count > quint64(WantedBytes::maxWanted) / gptEntrySize)
        return;
    wanted.want(qint64(entriesLba) * lba, qint64(count * gptEntrySize), GptEntriesTag);
}

void PartitionScan::readGptEntries(const QByteArray &entries)
{
    // The whole entry array must match the header's CRC; otherwise it gives no volumes.
    if (gptCrc32(entries.constData(), entries.size()) != gptEntriesCrc)
        return;
    // Entries are stepped by the header's entry size, but only their first minEntrySize bytes are
    // read.
    for (qsizetype at = 0; at + qsizetype(gptEntrySize) <= entries.size(); at += gptEntrySize) {
        const QByteArray entry = entries.mid(at, Gpt::minEntrySize);
        const quint64 first = u64(entry, Gpt::firstLbaOffset);
        const quint64 last = u64(entry, Gpt::lastLbaOffset);
        // The last LBA is inclusive, hence the count last - first + 1.
        if (isReadableGptType(entry.left(Gpt::typeGuidLength)) && last >= first && last < maxVolumeEnd / lba)
            addVolume(first, last - first + 1);
    }
}

void PartitionScan::addVolume(quint64 firstLba, quint64 sectors)
{
    // A volume starting at sector 0, an empty one, or one ending past maxVolumeEnd is not
    // reported.
    if (firstLba == 0 || sectors == 0 || firstLba + sectors > maxVolumeEnd / lba)
        return;
    found.append(FoundVolume{qint64(firstLba) * lba, qint64(firstLba + sectors) * lba, QByteArray()});
}
