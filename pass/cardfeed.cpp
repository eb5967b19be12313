// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardfeed.h"

#include <QElapsedTimer>

CardFeed::CardFeed(std::function<bool(const CardPiece &)> sendPiece, std::function<bool()> cardHasRoom,
                   qint64 byteLimit, QObject *parent)
    : QObject(parent), send(std::move(sendPiece)), hasRoom(std::move(cardHasRoom)), maxBytes(byteLimit)
{}

bool CardFeed::write(qint64 offset, const char *data, qint64 size)
{
    // The card's size is checked before the lock is taken, so a write that is too large fails
    // without waiting.
    if (!fitsOnCard(offset, size))
        return failWith(Failure::TooLarge);
    QElapsedTimer clock;
    clock.start();
    std::unique_lock<std::mutex> lock(mutex);
    // Blocks while the queue holds capacity bytes or more. The check comes before the piece is
    // added, so one large write can push the queue past capacity: 3 MiB queued plus a 2 MiB write
    // makes 5 MiB.
    changed.wait(lock, [this] { return stopped || queued < capacity; });
    waited += clock.elapsed();
    // Offsets must be contiguous: each write or skip has to start where the previous one ended.
    if (stopped || offset != received)
        return failWith(Failure::WriteFailed);
    pieces.push_back({QByteArray(data, size), 0});
    queued += size;
    received += size;
    announce();
    return true;
}

// A skip takes no room: it follows a write or another skip, which it joins.
bool CardFeed::skip(qint64 offset, qint64 size)
{
    if (!fitsOnCard(offset, size))
        return failWith(Failure::TooLarge);
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || offset != received)
        return failWith(Failure::WriteFailed);
    // Consecutive skips merge into one piece; a skip after a write starts a new piece. A skip
    // never adds to queued.
    if (!pieces.empty() && pieces.back().bytes.isEmpty())
        pieces.back().skipped += size;
    else
        pieces.push_back({QByteArray(), size});
    received += size;
    announce();
    return true;
}

bool CardFeed::fitsOnCard(qint64 offset, qint64 size) const
{
    // A limit of -1 means no limit. With a limit of 1000, offset 900 and size 100 fit, but size
    // 101 does not.
    return maxBytes < 0 || offset + size <= maxBytes;
}

// Under the lock: the owner's thread moves the queue on.
void CardFeed::announce()
{
    // Only one queued moveOn() is outstanding at a time, however many writes arrive before it
    // runs.
    if (!moveOnPending) {
        moveOnPending = true;
        QMetaObject::invokeMethod(this, &CardFeed::moveOn, Qt::QueuedConnection);
    }
}

bool CardFeed::finish()
{
    std::unique_lock<std::mutex> lock(mutex);
    // Waits until every piece has been taken or the feed has stopped; a stop gives WriteFailed
    // even if the queue was already empty.
    changed.wait(lock, [this] { return stopped || pieces.empty(); });
    return !stopped || failWith(Failure::WriteFailed);
}

void CardFeed::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_all();
}

void CardFeed::moveOn()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The pending flag is cleared before the queue is drained, so a write arriving during the
        // drain schedules another call.
        moveOnPending = false;
    }
    CardPiece piece;
    // Stops when the job has no room; the owner calls moveOn() again once it does. A failed send
    // stops the feed and wakes the waiting writer.
    while (hasRoom() && takePiece(&piece)) {
        if (!send(piece))
            return stop();
        handedOn += piece.bytes.size() + piece.skipped;
    }
}

bool CardFeed::takePiece(CardPiece *piece)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (pieces.empty() || stopped)
        return false;
    *piece = std::move(pieces.front());
    pieces.pop_front();
    // Only written bytes count against capacity; skipped ones take no room.
    queued -= piece->bytes.size();
    // Wakes a write waiting for room and a finish() waiting for an empty queue.
    changed.notify_all();
    return true;
}

// Records the failure and returns false, so callers can return its result directly.
bool CardFeed::failWith(Failure failure)
{
    failed = failure;
    return false;
}
