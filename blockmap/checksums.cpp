// SPDX-License-Identifier: GPL-3.0-or-later
#include "checksums.h"

#include <array>

namespace {

using CrcTable = std::array<quint32, 256>;

// Byte-wise table for a reflected CRC: entry i is i run through eight steps of shifting right and,
// where the low bit was 1, xoring the polynomial.
CrcTable crcTable(quint32 reflectedPolynomial)
{
    CrcTable table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ reflectedPolynomial : value >> 1;
        table[i] = value;
    }
    return table;
}

quint32 runCrc(const CrcTable &table, quint32 crc, const char *data, qint64 size)
{
    // One byte per step, low bits first; the start value and any final inversion are left to the
    // callers.
    for (qint64 i = 0; i < size; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return crc;
}

} // namespace

quint32 gptCrc32(const char *data, qint64 size)
{
    static const CrcTable table = crcTable(0xEDB88320);
    return ~runCrc(table, 0xFFFFFFFF, data, size);
}

quint16 extCrc16(quint16 seed, const char *data, qint64 size)
{
    static const CrcTable table = crcTable(0xA001);
    return quint16(runCrc(table, seed, data, size));
}

quint32 extCrc32c(quint32 seed, const char *data, qint64 size)
{
    static const CrcTable table = crcTable(0x82F63B78);
    return runCrc(table, seed, data, size);
}
