// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the volume in the image: a bare volume, a primary or logical partition of an MBR, or a
// partition of a GPT. A table that holds no FAT partition is named for what it holds.
#include "fail.h"
#include "fatimage.h"
#include "fatlayout.h"

#include <QStringList>

using namespace FatLayout;

namespace {

// More than any partitioning tool writes: a table claiming more is damaged, and reading it would
// cost memory for nothing.
constexpr quint32 maxGptEntries = 4096;
constexpr quint32 maxGptEntrySize = 4096;
// Beyond this a logical partition's chain is taken to loop.
constexpr int maxLogicalPartitions = 128;
// No image reaches this far; an address beyond it would overflow into a small one.
constexpr quint64 maxLba = (quint64(1) << 54) / Mbr::lbaSize;

// The GPT partition types that hold FAT volumes, as stored: the GUID's first three fields
// little-endian.
const QByteArray basicDataType = QByteArray::fromHex("a2a0d0ebe5b9334487c068b6b72699c7");
const QByteArray efiSystemType = QByteArray::fromHex("28732ac11ff8d211ba4b00a0c93ec93b");

struct MbrEntry
{
    quint8 type = 0;
    quint32 firstSector = 0;
    quint32 sectorCount = 0;
};

MbrEntry mbrEntry(const QByteArray &sector, int index)
{
    const int entry = Mbr::firstEntry + index * Mbr::entryLength;
    return MbrEntry{u8(sector, entry + Mbr::typeOffset), u32(sector, entry + Mbr::firstSectorOffset),
                    u32(sector, entry + Mbr::sectorCountOffset)};
}

bool hasBootSignature(const QByteArray &sector)
{
    return u8(sector, Mbr::signatureOffset) == 0x55 && u8(sector, Mbr::signatureOffset + 1) == 0xAA;
}

// FAT12/16 (CHS and LBA), FAT32 (CHS and LBA) and the EFI system partition.
bool isFatPartitionType(quint8 type)
{
    return type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E || type == 0xEF;
}

bool isExtendedType(quint8 type)
{
    return type == 0x05 || type == 0x0F || type == 0x85;
}

QString noFatText(const QString &found)
{
    return QStringLiteral("Im Image wurde keine FAT-Partition (FAT16/FAT32) gefunden; %1").arg(found);
}

QString damagedGptText()
{
    return QStringLiteral("Die GPT-Partitionstabelle des Images ist beschädigt: Ihr Kopf oder ihre "
                          "Einträge sind nicht lesbar.");
}

} // namespace

bool FatImage::locateVolume(const QByteArray &sector0, QString *error)
{
    geo.partitionOffset = 0;
    geo.partitionEnd = windowEnd;
    if (looksLikeFatBootSector(sector0) || sector0.mid(Boot::fat32TypeText, 8) == "FAT32   ")
        return true;
    if (hasBootSignature(sector0))
        return locateInMbr(sector0, error);
    // A boot sector this far off is left to the volume check to name.
    if (hasPlausibleFatBasics(sector0))
        return true;
    return fail(error, QStringLiteral("Das Image hat keine Partitionstabelle und beginnt nicht mit einem "
                                      "FAT16/FAT32-Dateisystem."));
}

// The first primary FAT partition, else the first logical one; a protective entry stands for a GPT.
bool FatImage::locateInMbr(const QByteArray &sector0, QString *error)
{
    QStringList types;
    quint32 extendedStart = 0;
    for (int i = 0; i < 4; ++i) {
        const MbrEntry entry = mbrEntry(sector0, i);
        if (entry.type == Mbr::protectiveType)
            return locateInGpt(error);
        if (isFatPartitionType(entry.type) && entry.firstSector != 0)
            return usePartition(entry.firstSector, entry.sectorCount);
        if (isExtendedType(entry.type) && extendedStart == 0)
            extendedStart = entry.firstSector;
        if (entry.type != 0)
            types << QStringLiteral("%1").arg(uint(entry.type), 2, 16, QLatin1Char('0'));
    }
    if (extendedStart != 0)
        return locateLogical(extendedStart, error);
    if (types.isEmpty())
        return fail(error, noFatText(QStringLiteral("seine Partitionstabelle (MBR) ist leer.")));
    return fail(error, noFatText(QStringLiteral("seine Partitionstabelle (MBR) nennt nur %1 vom Typ %2.")
                                     .arg(types.size() == 1 ? QStringLiteral("eine Partition")
                                                            : QStringLiteral("Partitionen"),
                                          types.join(QStringLiteral(", ")))));
}

// The first partition of a type that holds FAT volumes (basic data, EFI system).
bool FatImage::locateInGpt(QString *error)
{
    const QByteArray header = readAt(Gpt::headerOffset, sectorSize);
    if (header.size() < sectorSize || !header.startsWith(Gpt::signature))
        return fail(error, damagedGptText());
    const quint64 entriesLba = u64(header, Gpt::entriesLbaOffset);
    const quint32 count = u32(header, Gpt::entryCountOffset);
    const quint32 entrySize = u32(header, Gpt::entrySizeOffset);
    if (entriesLba == 0 || entriesLba >= maxLba || count == 0 || count > maxGptEntries ||
        entrySize < Gpt::minEntrySize || entrySize > maxGptEntrySize)
        return fail(error, damagedGptText());
    const QByteArray entries = readAt(entriesLba * Mbr::lbaSize, quint64(count) * entrySize);
    if (entries.size() < qsizetype(count) * entrySize)
        return fail(error, damagedGptText());
    for (quint32 i = 0; i < count; ++i) {
        const QByteArray entry = entries.mid(qsizetype(i) * entrySize, entrySize);
        const QByteArray type = entry.left(Gpt::typeGuidLength);
        const quint64 first = u64(entry, Gpt::firstLbaOffset);
        const quint64 last = u64(entry, Gpt::lastLbaOffset);
        if ((type == basicDataType || type == efiSystemType) && first != 0 && first <= last && last < maxLba)
            return usePartition(first, last - first + 1);
    }
    return fail(error, QStringLiteral("Die GPT-Partitionstabelle des Images enthält keine FAT-Partition "
                                      "(Typ „Basisdaten“ oder „EFI-System“)."));
}

// Each link of the chain is a sector like an MBR: its first entry the logical partition (counted
// from that sector), its second the next link (counted from the extended partition's start).
bool FatImage::locateLogical(quint64 extendedStart, QString *error)
{
    quint64 link = extendedStart;
    for (int i = 0; i < maxLogicalPartitions; ++i) {
        const QByteArray sector = readAt(link * Mbr::lbaSize, sectorSize);
        if (sector.size() < sectorSize || !hasBootSignature(sector))
            break;
        const MbrEntry logical = mbrEntry(sector, 0);
        if (isFatPartitionType(logical.type) && logical.firstSector != 0)
            return usePartition(link + logical.firstSector, logical.sectorCount);
        const MbrEntry next = mbrEntry(sector, 1);
        if (!isExtendedType(next.type) || next.firstSector == 0)
            return fail(error,
                        QStringLiteral("Im Image wurde keine FAT-Partition (FAT16/FAT32) gefunden, auch "
                                       "unter den logischen Partitionen nicht."));
        link = extendedStart + next.firstSector;
    }
    return fail(error, QStringLiteral("Im Image ist die Kette der logischen Partitionen beschädigt; eine "
                                      "FAT-Partition (FAT16/FAT32) wurde darin nicht gefunden."));
}

bool FatImage::usePartition(quint64 firstLba, quint64 sectors)
{
    geo.partitionOffset = firstLba * Mbr::lbaSize;
    geo.partitionEnd = geo.partitionOffset + sectors * Mbr::lbaSize;
    return true;
}
