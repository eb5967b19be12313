// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "usagereader.h"
#include "wantedbytes.h"

#include <QBitArray>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <memory>

// The used bytes of an ext2/3/4 file system, read from its own structures as they pass, with no
// library: the image passes once, in order, and no seeking reader fits that.
//
// Always used: the boot block, every superblock and its backups, the group descriptors and the
// blocks reserved for their growth, every group's bitmaps and inode table (wherever flex_bg or a
// resize put them), and the journal's extents as the superblock keeps them. Every other block is
// used where its group's block bitmap marks it. A group flagged BLOCK_UNINIT has nothing but that
// metadata, which is known once every descriptor has passed; the flag counts only where the
// descriptors carry checksums and the group's matches (else its blocks are all used).
//
// When unsure, a block is used: its group's descriptor or bitmap has not passed whole before the
// block passes (a layout with a bitmap after its blocks, or meta_bg descriptors still to come), or
// the superblock names a feature this reader does not know, or any value is out of range (then the
// whole file system is used, or, for a descriptor found bad later, everything from there on).
class ExtUsage : public UsageReader
{
public:
    // A reader for the file system starting at begin, from its first 2048 bytes, or none when they
    // hold no ext superblock this reader fully understands, or the file system does not fit into
    // [begin, partitionEnd).
    static std::unique_ptr<UsageReader> create(qint64 begin, qint64 partitionEnd, const QByteArray &head);

    qint64 nextChange(qint64) const override { return wanted.nextArrival(); }
    void take(qint64 offset, const char *data, qint64 size) override;
    UsageRun usageAt(qint64 pos, qint64 limit) const override;

private:
    enum class Group : quint8
    {
        Unknown,       // its descriptor has not passed
        BitmapPending, // its bitmap has not passed (or passed before the descriptor named it)
        Uninit,        // BLOCK_UNINIT: only metadata
        Known          // its bitmap has passed
    };
    struct Span
    {
        quint64 first = 0;
        quint64 end = 0;
    };
    enum Tag : qint64
    {
        DescriptorTag = qint64(1) << 40 // plus the descriptor block's number; bitmaps are tagged by group
    };

    explicit ExtUsage(qint64 begin);
    bool readSuperblock(const QByteArray &superblock, qint64 partitionBytes);
    bool readFeatures(const QByteArray &superblock);
    bool hasSuper(quint64 group) const;
    quint64 groupStart(quint64 group) const { return firstDataBlock + group * blocksPerGroup; }
    quint64 descriptorBlock(quint64 index) const;
    void addGroupLayout(quint64 group);
    void addJournal(const QByteArray &superblock);
    void wantDescriptors();
    void readDescriptors(quint64 index, const QByteArray &block);
    bool readDescriptor(quint64 group, const QByteArray &descriptor);
    bool descriptorChecksumMatches(quint64 group, const QByteArray &descriptor) const;
    void readBitmap(quint64 group, const QByteArray &block);
    void addMetadata(quint64 first, quint64 count);
    void orderMetadata();
    bool blockUsed(quint64 block) const;
    bool isMetadata(quint64 block) const;

    const qint64 begin;
    WantedBytes wanted;
    quint64 blockSize = 0;
    quint64 blocksCount = 0;
    quint64 firstDataBlock = 0;
    quint64 blocksPerGroup = 0;
    quint64 groupCount = 0;
    quint64 descriptorSize = 32;
    quint64 descriptorBlocks = 0;
    quint64 inodeTableBlocks = 0;
    quint64 reservedDescriptorBlocks = 0;
    quint64 firstMetaGroup = 0;
    quint32 backupGroups[2] = {0, 0};
    bool sparseSuper = false;
    bool sparseSuper2 = false;
    bool metaGroups = false;
    bool is64Bit = false;
    bool uninitTrusted = false;
    bool metadataChecksums = false;
    QByteArray uuid;
    quint32 checksumSeed = 0;
    quint64 descriptorsKnown = 0;
    bool broken = false; // a descriptor out of range: from now on everything is used
    QList<Group> groups;
    QHash<quint64, QBitArray> bitmaps; // by group, once passed
    QList<Span> metadata;              // block numbers; ordered and joined after each change
};
