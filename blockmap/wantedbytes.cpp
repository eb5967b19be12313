// SPDX-License-Identifier: GPL-3.0-or-later
#include "wantedbytes.h"

#include <limits>

bool WantedBytes::want(qint64 offset, qint64 size, qint64 tag)
{
    // A range starting before passed can no longer be collected. The last test keeps offset + size
    // from overflowing.
    if (offset < passed || size <= 0 || size > maxWanted ||
        offset > std::numeric_limits<qint64>::max() - size)
        return false;
    // Several ranges may share an offset or an end. Keeping ends as a multiset lets a single
    // completion erase only one copy.
    wanted.emplace(offset, Wanted{size, tag, QByteArray()});
    ends.insert(offset + size);
    return true;
}

qint64 WantedBytes::nextArrival() const
{
    return ends.empty() ? std::numeric_limits<qint64>::max() : *ends.begin();
}

QList<WantedBytes::Arrival> WantedBytes::take(qint64 offset, const char *data, qint64 size)
{
    QList<Arrival> arrived;
    const qint64 end = offset + size;
    passed = end;
    // wanted is ordered by offset, so the loop stops at the first range that begins at or after
    // these bytes.
    for (auto it = wanted.begin(); it != wanted.end() && it->first < end;) {
        Wanted &item = it->second;
        // Collection resumes after the bytes already held. For example, a range at 100 of size 50
        // holding 20 bytes, given take(120, …, 100), gets from = 120 and to = 150, appends 30
        // bytes and is complete.
        const qint64 from = qMax(offset, it->first + item.bytes.size());
        const qint64 to = qMin(end, it->first + item.size);
        if (from < to)
            item.bytes.append(data + (from - offset), to - from);
        if (item.bytes.size() < item.size) {
            ++it;
            continue;
        }
        arrived.append(Arrival{it->first, item.tag, std::move(item.bytes)});
        // find locates one copy of this range's end, so an equal end of another range stays.
        ends.erase(ends.find(it->first + item.size));
        it = wanted.erase(it);
    }
    return arrived;
}
