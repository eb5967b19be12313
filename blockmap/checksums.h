// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

// CRC-32 as a GPT's header and entries carry it (the zlib polynomial, inverted in and out).
quint32 gptCrc32(const char *data, qint64 size);
// CRC-16 (the reflected 0x8005 polynomial) as ext4's group descriptors carry it without metadata_csum.
quint16 extCrc16(quint16 seed, const char *data, qint64 size);
// CRC-32C (Castagnoli) as ext4's metadata checksums use it: seeded, and not inverted at the end.
quint32 extCrc32c(quint32 seed, const char *data, qint64 size);
