// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Disk images laid out as real ones are, each with a Rom folder in its FAT volume and a Linux
// partition full of data beside it: made with sfdisk, mkfs.fat and mtools.

#include "loopdevice.h"

#include <QMetaType>
#include <QStringList>

struct LayoutImage
{
    QString name;
    qint64 fatSector; // where the FAT volume starts
    QString table;    // sfdisk's input
    QStringList mkfsOptions;
    qint64 fatKiB;      // the FAT volume's size
    qint64 linuxSector; // where the Linux partition's data goes
};
Q_DECLARE_METATYPE(LayoutImage)

// A GPT with a basic-data FAT32 and a Linux root behind it; a GPT whose EFI system partition (FAT16)
// comes second, behind a Linux one; an MBR partition of type ef; a FAT32 in a logical partition.
inline const QList<LayoutImage> &layoutImages()
{
    static const QList<LayoutImage> layouts{
        {"gpt basic data",
         2048,
         "label: gpt\nstart=2048, size=73728, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
         "start=75776, type=linux\n",
         {"-F", "32"},
         36864,
         75776},
        {"gpt efi system second",
         10240,
         "label: gpt\nstart=2048, size=8192, type=linux\nstart=10240, size=32768, type=uefi\n",
         {"-F", "16", "-s", "1"},
         16384,
         2048},
        {"mbr type ef",
         2048,
         "label: dos\nstart=2048, size=73728, type=ef\nstart=75776, type=83\n",
         {"-F", "32"},
         36864,
         75776},
        {"logical",
         12288,
         "label: dos\nstart=2048, size=8192, type=83\nstart=10240, type=5\nstart=12288, size=73728, type=c\n",
         {"-F", "32"},
         36864,
         2048},
    };
    return layouts;
}

constexpr qint64 layoutImageBytes = 64 * 1024 * 1024;

// Makes the layout's image at path; false with the tools' words in *output when one fails.
inline bool makeLayoutImage(const LayoutImage &layout, const QString &path, QByteArray *output)
{
    const QString script =
        QString("set -e; rm -f \"$0\"; truncate -s %1 \"$0\"; printf '%2' | sfdisk -q \"$0\"; "
                "mkfs.fat %3 --offset %4 \"$0\" %5 >/dev/null; "
                "MTOOLS_SKIP_CHECK=1 mmd -i \"$0@@%6\" ::Rom; "
                "yes tobra-linux | head -c 4194304 | dd of=\"$0\" bs=512 seek=%7 conv=notrunc status=none")
            .arg(layoutImageBytes)
            .arg(QString(layout.table).replace("\n", "\\n"))
            .arg(layout.mkfsOptions.join(' '))
            .arg(layout.fatSector)
            .arg(layout.fatKiB)
            .arg(layout.fatSector * 512)
            .arg(layout.linuxSector);
    return runTool("sh", {"-c", script, path}, output);
}
