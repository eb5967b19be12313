// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>
#include <limits>

// Whether the bytes from some offset on carry data, up to end (exclusive).
struct UsageRun
{
    bool used = true;
    qint64 end = 0;
};

// Decides for one region of the image which of its bytes carry data, from what has passed of it.
// The map asks for a verdict on bytes before it hands them over, so a verdict rests only on
// structures that passed whole before the bytes it is about.
class UsageReader
{
public:
    static constexpr qint64 never = std::numeric_limits<qint64>::max();

    virtual ~UsageReader() = default;
    // The next offset after pos at which a structure the reader waits for is complete, so that
    // verdicts after it may differ; never when it waits for nothing more.
    virtual qint64 nextChange(qint64 pos) const = 0;
    // Bytes [offset, offset + size) pass, in order; the reader ignores what is not its own.
    virtual void take(qint64 offset, const char *data, qint64 size) = 0;
    // The verdict on the byte at pos (inside the region) and how far it holds, at most up to limit.
    virtual UsageRun usageAt(qint64 pos, qint64 limit) const = 0;
};
