// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usagereader.h"
#include "wantedbytes.h"

#include <memory>

// A partition whose contents decide how it is read: its first 2048 bytes tell a FAT boot sector or
// an ext superblock apart, and the reader for that file system then takes over, given those bytes
// again. Until then, and when neither is found, every byte of it is used.
class VolumeUsage : public UsageReader
{
public:
    VolumeUsage(qint64 begin, qint64 end);

    qint64 nextChange(qint64 pos) const override;
    void take(qint64 offset, const char *data, qint64 size) override;
    UsageRun usageAt(qint64 pos, qint64 limit) const override;
    // Whether a file system reader has taken over.
    bool isUnderstood() const { return reader != nullptr; }

private:
    const qint64 first;
    const qint64 last;
    WantedBytes head;
    std::unique_ptr<UsageReader> reader;
};
