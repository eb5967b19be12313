// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>
#include <functional>

// The image as the installer hands it to the write helper's standard input: a row of frames, each
// one type byte and a 32-bit big-endian payload length, then the payload.
//   'D' data:      1 to maxDataFrame bytes, the image's next bytes, in order from its first
//   'S' skip:      8 bytes, big-endian, at least 1: the image's next bytes that carry nothing the
//                  card needs; they are not sent and not written
//   'G' go-ahead:  8 bytes, the image's size (the bytes sent and skipped), big-endian; the image
//                  may be used
//   'A' abort:     no payload; the image must not be used
// Data and skip frames come first, then exactly one go-ahead or abort, and nothing after it.
namespace ImageStream {

constexpr qint64 frameHeaderSize = 5;
constexpr qint64 maxDataFrame = 1 << 20;
// The most cards one helper takes, each on its own thread.
constexpr int maxCards = 16;

// The frame header for a data payload of length bytes (1 to maxDataFrame).
QByteArray dataHeader(qint64 length);
// The frame for length image bytes not sent (at least 1).
QByteArray skipFrame(qint64 length);
QByteArray goAheadFrame(qint64 imageBytes);
QByteArray abortFrame();

} // namespace ImageStream

// Reads the frames from an unprivileged sender and holds it to the format: known types, bounded
// lengths, the order above, no byte beyond the size announced.
class ImageStreamReader
{
public:
    // Fills the buffer with up to length bytes: returns their number, 0 at the end of the input,
    // or -1 with errno set.
    using ReadFunction = std::function<qint64(char *buffer, qint64 length)>;
    enum Result
    {
        Data,    // *data holds the payload, valid until the next call; it ends at position()
        Skip,    // the position moved by skipped() bytes that are not to be written
        GoAhead, // every byte has come and the image may be used
        Abort,   // the sender does not want the image used
        Failed   // *error says why; nothing more is read
    };

    // announcedBytes: the exact image size when the sender gave it beforehand, < 0 when not.
    ImageStreamReader(ReadFunction readFunction, qint64 announcedBytes);

    Result next(QByteArrayView *data, QString *error = nullptr);
    // Image bytes received so far, and how far into the image the frames have come (received and skipped).
    qint64 received() const { return receivedBytes; }
    qint64 position() const { return imagePosition; }
    // The length of the last skip.
    qint64 skipped() const { return lastSkip; }

private:
    bool readExactly(char *buffer, qint64 length, QString *error);
    Result failed(QString *error, const QString &text);
    Result takeData(qint64 length, QByteArrayView *data, QString *error);
    Result takeSkip(qint64 length, QString *error);
    Result takeGoAhead(qint64 length, QString *error);
    bool readCount(qint64 length, quint64 *count, QString *error);
    QString passesEndText(quint64 bytes) const;

    ReadFunction read;
    qint64 announcedSize;
    qint64 receivedBytes = 0;
    qint64 imagePosition = 0;
    qint64 lastSkip = 0;
    bool ended = false;
    QByteArray payload;
};
