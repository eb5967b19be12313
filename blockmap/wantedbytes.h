// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <map>
#include <set>

// The structures a reader waits for (a table, a descriptor block, a bitmap), collected from the
// image's bytes as they pass in order. Only what is wanted is kept, and only once its first byte
// has passed.
class WantedBytes
{
public:
    struct Arrival
    {
        qint64 offset = 0;
        qint64 tag = 0; // the caller's name for what it wanted
        QByteArray bytes;
    };
    static constexpr qint64 maxWanted = 4 * 1024 * 1024;

    explicit WantedBytes(qint64 from = 0) : passed(from) {}

    // Asks for [offset, offset + size). False when it has passed already, or is empty or longer
    // than maxWanted: then it never arrives.
    bool want(qint64 offset, qint64 size, qint64 tag);
    // The smallest end of what is wanted: the next offset at which something arrives.
    qint64 nextArrival() const;
    // Bytes [offset, offset + size) pass, following the bytes passed before. Returns what they completed.
    QList<Arrival> take(qint64 offset, const char *data, qint64 size);
    bool isEmpty() const { return wanted.empty(); }

private:
    struct Wanted
    {
        qint64 size = 0;
        qint64 tag = 0;
        QByteArray bytes;
    };
    std::multimap<qint64, Wanted> wanted; // by offset
    std::multiset<qint64> ends;
    qint64 passed;
};
