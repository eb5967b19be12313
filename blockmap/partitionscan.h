// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "wantedbytes.h"

// A partition of a type that may hold a file system the map understands: [begin, end) in bytes.
// Its contents decide whether the map reads it.
struct FoundVolume
{
    qint64 begin = 0;
    qint64 end = 0;
    QByteArray passedHead; // the volume's first bytes where they passed before it was found
};

// Reads the partition table from the bytes as they pass: the MBR, an extended partition's chain
// of logical partitions, a GPT (header and entries, both checked against their CRC). An image
// without a table whose first sector is a FAT boot sector or empty is one bare volume. A table
// that is damaged, or lies where the bytes have passed already, gives no volumes: the map then
// keeps every byte it would have told about.
class PartitionScan
{
public:
    PartitionScan();

    qint64 nextChange() const { return wanted.nextArrival(); }
    // Bytes [offset, offset + size) pass in order; returns the volumes they made known.
    QList<FoundVolume> take(qint64 offset, const char *data, qint64 size);

private:
    enum Tag : qint64
    {
        MbrTag,
        HeadTag,
        GptHeaderTag,
        GptEntriesTag,
        EbrTag
    };
    void readMbr(const QByteArray &sector);
    void readGptHeader(const QByteArray &header);
    void readGptEntries(const QByteArray &entries);
    void readEbr(quint64 lba, const QByteArray &sector);
    void addVolume(quint64 firstLba, quint64 sectors);

    WantedBytes wanted;
    QList<FoundVolume> found;
    quint32 gptEntrySize = 0;
    quint32 gptEntriesCrc = 0;
    quint64 extendedLba = 0;
    quint64 extendedEnd = 0;
    int chainLength = 0;
    bool bare = false;
};
