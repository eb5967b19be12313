// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>
#include <memory>

// Reads a written card back for its check, through a descriptor of its own on the very file the
// held descriptor has open: directly from the medium (O_DIRECT, into an aligned buffer), so no
// byte comes from the kernel's cache and none is left in it. Where the target refuses direct I/O
// (a file system without it), it reads through the cache, dropped first as far as it can be.
class CardReader
{
public:
    CardReader(int heldFd, const QString &cardPath);
    ~CardReader();
    Q_DISABLE_COPY(CardReader)

    // Opens the held file again for reading and makes sure it is still the same card.
    bool open(QString *error);
    // The length bytes (at most chunkSize) from offset, a multiple of 4 KiB; they stay valid until
    // the next read.
    bool read(qint64 offset, qint64 length, QByteArrayView *data, QString *error);

private:
    bool reopen(QString *error);
    bool isSameCard() const;

    const int held;
    const QString &devicePath;
    int fd = -1;
    bool direct = false;
    qint64 alignment = 4096;
    std::unique_ptr<char, void (*)(void *)> buffer;
};
