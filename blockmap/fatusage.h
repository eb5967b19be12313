// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usagereader.h"

#include <QBitArray>
#include <QByteArray>
#include <memory>

// The used bytes of a FAT12/16/32 volume: its boot sector, reserved sectors, every FAT copy and the
// fixed root directory always; a data cluster where any FAT copy has a value other than zero for
// it. The FATs lie before every data cluster, so each cluster's verdict rests on every copy.
// Clusters past what the FATs can describe are used; bytes past the volume's end in its partition
// are not.
class FatUsage : public UsageReader
{
public:
    // A reader for the volume whose boot sector starts at begin, or none when the sector is not a
    // FAT boot sector or its layout does not fit into [begin, partitionEnd).
    static std::unique_ptr<UsageReader> create(qint64 begin, qint64 partitionEnd,
                                               const QByteArray &bootSector);

    qint64 nextChange(qint64 pos) const override { return pos < fatsEnd ? fatsEnd : never; }
    void take(qint64 offset, const char *data, qint64 size) override;
    UsageRun usageAt(qint64 pos, qint64 limit) const override;

private:
    FatUsage() = default;
    void takeFatByte(qint64 indexInFat, quint8 byte);
    bool clusterUsed(qint64 cluster) const;

    qint64 fatsBegin = 0;
    qint64 fatBytes = 0; // of one copy
    qint64 fatsEnd = 0;
    qint64 dataBegin = 0;
    qint64 clusterBytes = 0;
    qint64 clusterCount = 0;
    qint64 volumeEnd = 0;
    int entryBits = 32;
    QBitArray used; // by cluster number, from 0
};
