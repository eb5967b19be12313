// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagestream.h"

#include "fail.h"
#include "germannumber.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace {

constexpr char dataType = 'D';
constexpr char skipType = 'S';
constexpr char goAheadType = 'G';
constexpr char abortType = 'A';
// Skip and go-ahead frames carry one count as payload, an unsigned 64-bit number sent as
// countLength big-endian bytes.
constexpr qint64 countLength = 8;

// Fills the type byte and the 32-bit length, most significant byte first: a length of 65536
// (0x00010000) gives the bytes 00 01 00 00 after the type.
QByteArray header(char type, quint32 length)
{
    QByteArray bytes(ImageStream::frameHeaderSize, '\0');
    bytes[0] = type;
    for (int i = 0; i < 4; ++i)
        bytes[1 + i] = char(length >> (24 - 8 * i));
    return bytes;
}

quint64 bigEndian(const char *bytes, int count)
{
    // Most significant byte first; the quint8 cast keeps a byte of 0x80 or more from turning
    // negative and setting the upper bits. The bytes 01 02 give 258.
    quint64 value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | quint8(bytes[i]);
    return value;
}

QString invalidText()
{
    return QStringLiteral("Die Übertragung des Images ist fehlerhaft.");
}

QString bytesText(qint64 bytes)
{
    return germanNumber(double(bytes), 0);
}

QByteArray countFrame(char type, qint64 count)
{
    // A count frame is frameHeaderSize plus countLength bytes, 13 in all; the count is shifted as
    // unsigned, so no sign bit spreads.
    QByteArray frame = header(type, countLength);
    for (int i = 0; i < countLength; ++i)
        frame += char(quint64(count) >> (56 - 8 * i));
    return frame;
}

} // namespace

QByteArray ImageStream::dataHeader(qint64 length)
{
    // Q_ASSERT is checked only in debug builds; callers must keep the range themselves.
    Q_ASSERT(length > 0 && length <= maxDataFrame);
    return header(dataType, quint32(length));
}

QByteArray ImageStream::skipFrame(qint64 length)
{
    Q_ASSERT(length > 0);
    return countFrame(skipType, length);
}

QByteArray ImageStream::goAheadFrame(qint64 imageBytes)
{
    return countFrame(goAheadType, imageBytes);
}

QByteArray ImageStream::abortFrame()
{
    return header(abortType, 0);
}

ImageStreamReader::ImageStreamReader(ReadFunction readFunction, qint64 announcedBytes)
    : read(std::move(readFunction)), announcedSize(announcedBytes)
{}

ImageStreamReader::Result ImageStreamReader::next(QByteArrayView *data, QString *error)
{
    // After an abort, a go-ahead or any failure, nothing more is accepted, so a frame after the
    // end is a fault.
    if (ended)
        return failed(error, invalidText());
    char frameHeader[ImageStream::frameHeaderSize];
    if (!readExactly(frameHeader, sizeof frameHeader, error))
        return Failed;
    // The length is unsigned 32 bits, up to about 4 GiB; each taker bounds it before anything is
    // allocated or read.
    const qint64 length = qint64(bigEndian(frameHeader + 1, 4));
    switch (frameHeader[0]) {
    case dataType:
        return takeData(length, data, error);
    case skipType:
        return takeSkip(length, error);
    case goAheadType:
        return takeGoAhead(length, error);
    case abortType:
        ended = true;
        // Set before the length check, so a malformed abort also ends the stream.
        return length == 0 ? Abort : failed(error, invalidText());
    default:
        return failed(error, invalidText());
    }
}

// Reads the whole length or fails: the input ending early is always a fault, since only a
// go-ahead or an abort ends the image.
bool ImageStreamReader::readExactly(char *buffer, qint64 length, QString *error)
{
    for (qint64 done = 0; done < length;) {
        const qint64 count = read(buffer + done, length - done);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 is the input ending inside a frame, told apart from a read error, which is
        // -1 with errno.
        if (count <= 0) {
            const int errorNumber = errno; // before building the text, which may allocate
            ended = true;
            return fail(error,
                        count < 0 ? QStringLiteral("Die Übertragung des Images brach ab: %1")
                                        .arg(QString::fromLocal8Bit(std::strerror(errorNumber)))
                                  : QStringLiteral("Die Übertragung des Images endete vor ihrem Abschluss."));
        }
        done += count;
    }
    return true;
}

ImageStreamReader::Result ImageStreamReader::failed(QString *error, const QString &text)
{
    // Every failure ends the reader, so a caller that calls next() again gets a failure instead of
    // bytes from a stream that lost its frame boundary.
    ended = true;
    fail(error, text);
    return Failed;
}

// The refusal of bytes more that would pass the announced size or the card's end; empty when they fit.
QString ImageStreamReader::passesEndText(quint64 bytes) const
{
    // Every accepted frame kept imagePosition at or below announcedSize, so the difference is
    // never negative; with 3000 announced and 2048 reached, 1000 more bytes are refused because
    // only 952 remain.
    if (announcedSize >= 0 && bytes > quint64(announcedSize - imagePosition))
        return QStringLiteral("Das Image ist größer als angegeben (%1 Bytes).").arg(bytesText(announcedSize));
    return QString();
}

ImageStreamReader::Result ImageStreamReader::takeData(qint64 length, QByteArrayView *data, QString *error)
{
    if (length < 1 || length > ImageStream::maxDataFrame)
        return failed(error, invalidText());
    // Refused before the bytes are read: nothing beyond the end reaches the card.
    const QString refusal = passesEndText(quint64(length));
    if (!refusal.isEmpty())
        return failed(error, refusal);
    // The buffer is reused for each frame, which is why the view handed out is valid only until
    // the next call.
    payload.resize(length);
    if (!readExactly(payload.data(), length, error))
        return Failed;
    receivedBytes += length;
    imagePosition += length;
    *data = QByteArrayView(payload);
    return Data;
}

ImageStreamReader::Result ImageStreamReader::takeSkip(qint64 length, QString *error)
{
    quint64 count = 0;
    if (!readCount(length, &count, error))
        return Failed;
    // Without an announced size, the second check alone keeps imagePosition + count from
    // overflowing qint64.
    if (count == 0 || count > quint64(std::numeric_limits<qint64>::max() - imagePosition))
        return failed(error, invalidText());
    const QString refusal = passesEndText(count);
    if (!refusal.isEmpty())
        return failed(error, refusal);
    // A skip moves the position but not received(), so the writer leaves those bytes unwritten.
    lastSkip = qint64(count);
    imagePosition += lastSkip;
    return Skip;
}

ImageStreamReader::Result ImageStreamReader::takeGoAhead(qint64 length, QString *error)
{
    // Set first, so a go-ahead that fails its checks also ends the stream.
    ended = true;
    quint64 count = 0;
    if (!readCount(length, &count, error))
        return Failed;
    // The count guards against a sender that lost track of what it sent.
    if (count != quint64(imagePosition))
        return failed(error, invalidText());
    // An image made only of skips carries no bytes and is refused.
    if (receivedBytes == 0)
        return failed(error, QStringLiteral("Das Image ist leer."));
    if (announcedSize >= 0 && imagePosition != announcedSize)
        return failed(error, QStringLiteral("Das Image ist kleiner als angegeben (%1 statt %2 Bytes).")
                                 .arg(bytesText(imagePosition), bytesText(announcedSize)));
    return GoAhead;
}

bool ImageStreamReader::readCount(qint64 length, quint64 *count, QString *error)
{
    char bytes[countLength];
    // Checked before reading, so a frame of the wrong length is never taken as a count.
    if (length != countLength) {
        failed(error, invalidText());
        return false;
    }
    if (!readExactly(bytes, countLength, error))
        return false;
    *count = bigEndian(bytes, int(countLength));
    return true;
}
