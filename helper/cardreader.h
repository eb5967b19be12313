// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// Reads a written card back for its check, through a descriptor of its own on the very file the
// held descriptor has open: directly from the medium (O_DIRECT, into aligned buffers), so no byte
// comes from the kernel's cache and none is left in it. Where the target refuses direct I/O (a
// file system without it), it reads through the cache, dropped first as far as it can be. While
// the caller looks at one piece, its own thread reads the next, so the card never waits for the
// comparison.
class CardReader
{
public:
    CardReader(int heldFd, const QString &cardPath, qint64 bytes);
    ~CardReader();
    Q_DISABLE_COPY(CardReader)

    // Opens the held file again for reading and makes sure it is still the same card.
    bool open(QString *error);
    // Direct reads of 2 MiB, back to back, read a card about as fast as larger ones; two buffers
    // of that size per card keep several cards' read-backs small.
    static constexpr qint64 pieceSize = 2 * 1024 * 1024;

    // The next piece of the first bytes of the card, in order from its start: pieceSize bytes,
    // fewer at the end. They stay valid until the next call.
    bool next(QByteArrayView *data, QString *error);

private:
    struct Read
    {
        char *buffer = nullptr;
        qint64 offset = 0;
        qint64 length = 0;
        qint64 done = 0;
        int errorNumber = 0;
    };
    bool reopen(QString *error);
    bool isSameCard() const;
    void readAhead();
    void readInto(Read &read) const;

    const int held;
    const QString &devicePath;
    const qint64 size;
    int fd = -1;
    bool direct = false;
    qint64 alignment = 4096;
    std::unique_ptr<char, void (*)(void *)> memory;
    Read reads[2]; // piece i lies in reads[i % 2]
    std::mutex mutex;
    std::condition_variable changed;
    qint64 finished = 0; // pieces read (the last one perhaps failed)
    qint64 taken = 0;    // pieces handed out
    qint64 released = 0; // pieces done with: their buffers may be read into again
    bool stopping = false;
    std::thread ahead;
};
