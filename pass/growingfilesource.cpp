// SPDX-License-Identifier: GPL-3.0-or-later
#include "growingfilesource.h"

#include "fail.h"

#include <QElapsedTimer>
#include <chrono>

namespace {
// Each read asks for at most 1 MiB. The buffer is sized once in open() and reused, so a piece that
// next() returns points into it and is only good until the next call.
constexpr qint64 readSize = 1024 * 1024;
// The download says when it has taken bytes, not when they reached the file: the reader looks
// again after this long in any case.
constexpr auto recheck = std::chrono::milliseconds(50);
} // namespace

bool GrowingFileSource::open(const QString &path, QString *error)
{
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return ::fail(
            error, QStringLiteral("Die Image-Datei kann nicht gelesen werden: %1").arg(file.errorString()));
    buffer.resize(readSize);
    return true;
}

void GrowingFileSource::holdBack()
{
    std::lock_guard<std::mutex> lock(mutex);
    heldBack = true;
}

void GrowingFileSource::release()
{
    std::lock_guard<std::mutex> lock(mutex);
    heldBack = false;
    // Setting grown as well wakes a waiting reader, so the bytes now released are read at once
    // instead of after the recheck interval.
    grown = true;
    changed.notify_one();
}

bool GrowingFileSource::isHeldBack()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A hold counts only while the download runs: once it is complete or has failed, next() goes
    // on reading or gives up instead of waiting.
    return heldBack && writer == Writer::Running;
}

void GrowingFileSource::grew()
{
    std::lock_guard<std::mutex> lock(mutex);
    grown = true;
    changed.notify_one();
}

void GrowingFileSource::complete()
{
    std::lock_guard<std::mutex> lock(mutex);
    writer = Writer::Complete;
    changed.notify_one();
}

void GrowingFileSource::fail()
{
    std::lock_guard<std::mutex> lock(mutex);
    writer = Writer::Failed;
    changed.notify_one();
}

void GrowingFileSource::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_one();
}

GrowingFileSource::Writer GrowingFileSource::writerState()
{
    std::lock_guard<std::mutex> lock(mutex);
    return writer;
}

// The state is taken before the read: a file complete before a read that finds nothing new is at
// its end.
bool GrowingFileSource::next(QByteArrayView *piece)
{
    for (;;) {
        const Writer before = writerState();
        if (stopped || before == Writer::Failed)
            return false;
        if (isHeldBack()) {
            if (!waitForMore())
                return false;
            continue;
        }
        const qint64 length = file.read(buffer.data(), buffer.size());
        if (length < 0)
            return false;
        // An empty read ends the stream only when the download was already complete. For example,
        // a complete 3 MiB file gives three 1 MiB pieces, and then an empty piece.
        if (length > 0 || before == Writer::Complete) {
            *piece = QByteArrayView(buffer.constData(), length);
            return true;
        }
        // The download is still running and nothing new is there yet: wait, then read again.
        if (!waitForMore())
            return false;
    }
}

bool GrowingFileSource::waitForMore()
{
    QElapsedTimer clock;
    clock.start();
    std::unique_lock<std::mutex> lock(mutex);
    // Wakes on growth, a stop, or the download leaving Running; otherwise it gives up after
    // recheck (50 ms) and the loop simply reads again.
    changed.wait_for(lock, recheck, [this] { return grown || stopped || writer != Writer::Running; });
    // Cleared under the lock, so a grew() that comes after this wait sets it again for the next
    // wait.
    grown = false;
    waited += clock.elapsed();
    // A timeout still returns true; only a stop ends next().
    return !stopped;
}
