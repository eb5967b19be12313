// SPDX-License-Identifier: GPL-3.0-or-later
#include "unpack.h"

#include "bytesource.h"
#include "cardsizetext.h"
#include "imagesink.h"

#include <QLocale>
#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <memory>

namespace {
using Status = UnpackResult::Status;

// How many file names a message about a ZIP archive lists before it stops counting them out.
constexpr int namesShown = 5;
// A tar archive's header has "ustar" here; its first block comes out of a packed .tar file.
constexpr int tarMagicOffset = 257;

// What libarchive reads: first the bytes already taken for telling the format, then the source.
struct ArchiveInput
{
    // The bytes readHead already took for telling the format. libarchive gets them before anything
    // else from source.
    ByteSource &source;
    QByteArray head;
    bool headGiven = false;
    // Set when next() fails, so brokenStream reports InputEnded rather than blaming the packed
    // data.
    bool ended = false; // the source ended early
};

// libarchive's read callback. The first call returns head; later calls return one piece each. An
// empty piece returns 0, which libarchive takes as the end of its input.
la_ssize_t readInput(archive *reader, void *client, const void **buffer)
{
    auto *input = static_cast<ArchiveInput *>(client);
    if (!input->headGiven) {
        input->headGiven = true;
        *buffer = input->head.constData();
        return input->head.size();
    }
    QByteArrayView piece;
    if (!input->source.next(&piece)) {
        input->ended = true;
        // Returning -1 with an error makes libarchive fail the current read, and ended tells the
        // callers why.
        archive_set_error(reader, ECANCELED, "input ended early");
        return -1;
    }
    *buffer = piece.data();
    return piece.size();
}

// The first bytes of the source, enough to tell its format unless it is shorter.
bool readHead(ByteSource &source, QByteArray *head)
{
    QByteArrayView piece;
    // Appends pieces until the head reaches imageFormatHeadSize or an empty piece shows the end.
    // Pieces of 100 bytes and then 0 bytes give a 100-byte head and true. It returns false only
    // when next() fails.
    do {
        if (!source.next(&piece))
            return false;
        head->append(piece.data(), piece.size());
    } while (!piece.isEmpty() && head->size() < imageFormatHeadSize);
    return true;
}

// Only TooLarge has a status of its own; every other failure becomes WriteFailed.
Status outputStatus(const ImageSink &output)
{
    return output.failure() == ImageSink::Failure::TooLarge ? Status::TooLarge : Status::WriteFailed;
}

Status finished(ImageSink &output)
{
    return output.finish() ? Status::Done : outputStatus(output);
}

// The head goes to offset 0 first, and each later piece follows at the running offset. The loop
// ends on an empty piece, which then finishes the output.
Status copyRaw(ByteSource &source, const QByteArray &head, ImageSink &output)
{
    qint64 offset = 0;
    QByteArrayView piece(head);
    do {
        if (!output.write(offset, piece.data(), piece.size()))
            return outputStatus(output);
        offset += piece.size();
        if (!source.next(&piece))
            return Status::InputEnded;
    } while (!piece.isEmpty());
    return finished(output);
}

// Deleter for the unique_ptr, so the reader is freed on every return path.
struct ArchiveFree
{
    void operator()(archive *reader) const { archive_read_free(reader); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// The single-stream formats get their decompression filter plus the raw format, which presents the
// unpacked stream as one entry. ZIP uses libarchive's streamable reader, which reads front to back
// without seeking.
Archive openArchive(ImageFormat format, ArchiveInput *input)
{
    Archive reader(archive_read_new());
    switch (format) {
    case ImageFormat::Xz:
        archive_read_support_filter_xz(reader.get());
        break;
    case ImageFormat::Zstd:
        archive_read_support_filter_zstd(reader.get());
        break;
    case ImageFormat::Gzip:
        archive_read_support_filter_gzip(reader.get());
        break;
    case ImageFormat::Bzip2:
        archive_read_support_filter_bzip2(reader.get());
        break;
    case ImageFormat::Zip:
    case ImageFormat::SevenZip:
    case ImageFormat::Raw:
        break;
    }
    if (format == ImageFormat::Zip)
        archive_read_support_format_zip_streamable(reader.get());
    else
        archive_read_support_format_raw(reader.get());
    // readInput is the only callback, so every byte comes through ArchiveInput.
    archive_read_open(reader.get(), input, nullptr, readInput, nullptr);
    return reader;
}

// What libarchive reports for a stream it reads but cannot unpack, in German; empty for any
// other failure.
QString unsupportedBy(archive *reader)
{
    // Works on libarchive's message text. A message such as "Unsupported ZIP compression method
    // (14: lzma)" yields "14: lzma" between the brackets, then "lzma" after the last ": ".
    const QString reason = QString::fromUtf8(archive_error_string(reader));
    if (reason.contains(QLatin1String("compression method"), Qt::CaseInsensitive)) {
        const QString method = reason.section(QLatin1Char('('), 1).section(QLatin1Char(')'), 0, 0);
        return QStringLiteral("die Kompressionsmethode %1 im ZIP-Archiv")
            .arg(method.section(QLatin1String(": "), -1));
    }
    // A zstd stream with a window larger than the decoder allows is reported with one of these
    // words.
    if (reason.contains(QLatin1String("too much memory"), Qt::CaseInsensitive) ||
        reason.contains(QLatin1String("window"), Qt::CaseInsensitive))
        return QStringLiteral("ein zstd-Fenster über 128 MiB (mit „--long“ gepackt)");
    return QString();
}

Status brokenStream(archive *reader, const ArchiveInput &input, UnpackResult *result)
{
    // A source that ended takes precedence, because the failed read then came from the stop and
    // not from the data.
    if (input.ended)
        return Status::InputEnded;
    result->unsupported = unsupportedBy(reader);
    return result->unsupported.isEmpty() ? Status::Corrupt : Status::Unsupported;
}

// Checks only the block at offset 0. It needs 262 bytes, so that "ustar" fits at 257. This catches
// a packed tar archive, whose unpacked stream starts with a tar header.
bool isTarHeader(const void *block, size_t size, la_int64_t offset)
{
    return offset == 0 && size >= tarMagicOffset + 5 &&
           std::memcmp(static_cast<const char *>(block) + tarMagicOffset, "ustar", 5) == 0;
}

// Unpacks the current entry; a stop is honoured between blocks, as one packed piece may hold
// gigabytes of zeros.
Status unpackEntry(archive *reader, const ArchiveInput &input, ImageSink &output, UnpackResult *result)
{
    const void *block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int read;
    // Each block is written at the offset libarchive reports, not at a running count. Any code
    // other than ARCHIVE_OK ends the loop.
    while ((read = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
        // Checked per block, as libarchive may produce many blocks from one packed piece.
        if (input.source.stopRequested())
            return Status::InputEnded;
        if (isTarHeader(block, size, offset)) {
            result->unsupported = QStringLiteral("ein tar-Archiv; erwartet wird ein einzelnes Image");
            return Status::Unsupported;
        }
        if (!output.write(offset, static_cast<const char *>(block), qint64(size)))
            return outputStatus(output);
    }
    // Only ARCHIVE_EOF counts as a complete entry. ARCHIVE_WARN and errors go through
    // brokenStream.
    return read == ARCHIVE_EOF ? Status::Done : brokenStream(reader, input, result);
}

QString entryName(archive_entry *entry)
{
    // Uses the UTF-8 name when libarchive has one, else the raw name in the local encoding.
    if (const char *name = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(name);
    return QString::fromLocal8Bit(archive_entry_pathname(entry));
}

// Unpacks the first file and counts the rest, whose data is skipped; folders do not count.
Status unpackArchive(archive *reader, const ArchiveInput &input, ImageSink &output, UnpackResult *result)
{
    archive_entry *entry = nullptr;
    int read;
    // Headers read with a warning are still used.
    while ((read = archive_read_next_header(reader, &entry)) == ARCHIVE_OK || read == ARCHIVE_WARN) {
        if (archive_entry_filetype(entry) == AE_IFDIR)
            continue;
        // The name is recorded before the encryption check, so an encrypted file is still counted
        // and listed.
        result->zipFiles.append(entryName(entry));
        if (archive_entry_is_encrypted(entry))
            return Status::Encrypted;
        // Only the first file is unpacked. Later ones are skipped, but their data is still read
        // through so that all of them get counted.
        const Status status = result->zipFiles.size() == 1 ? unpackEntry(reader, input, output, result)
                              : archive_read_data_skip(reader) == ARCHIVE_OK
                                  ? Status::Done
                                  : brokenStream(reader, input, result);
        if (status != Status::Done)
            return status;
    }
    return read == ARCHIVE_EOF ? Status::Done : brokenStream(reader, input, result);
}

Status unpackPacked(ArchiveInput &input, ImageSink &output, UnpackResult *result)
{
    // Rejected before any reader is built, as no 7-Zip support is set up in openArchive.
    if (result->format == ImageFormat::SevenZip) {
        result->unsupported = QStringLiteral("ein 7-Zip-Archiv");
        return Status::Unsupported;
    }
    const Archive reader = openArchive(result->format, &input);
    const Status status = unpackArchive(reader.get(), input, output, result);
    // The file count matters only for ZIP, and it is checked after the whole archive is read. With
    // two files, the first is already in the output when SeveralFilesInZip is returned.
    if (status != Status::Done || result->format != ImageFormat::Zip)
        return status;
    // An archive with only folders ends here.
    if (result->zipFiles.isEmpty())
        return Status::NoFileInZip;
    return result->zipFiles.size() > 1 ? Status::SeveralFilesInZip : Status::Done;
}

// Whatever follows the end of a packed stream is read and dropped, so that the whole input
// passes and none of its producers waits in vain.
void drain(ByteSource &source)
{
    QByteArrayView piece;
    // Stops at the empty piece that marks the end, or when next() fails.
    while (source.next(&piece) && !piece.isEmpty()) {
    }
}

// Seven names give the first five quoted, then "…", all joined with ", ".
QString quotedNames(const QStringList &names)
{
    QStringList quoted;
    for (const QString &name : names.mid(0, namesShown))
        quoted.append(QStringLiteral("„%1“").arg(name));
    if (names.size() > namesShown)
        quoted.append(QStringLiteral("…"));
    return quoted.join(QStringLiteral(", "));
}
} // namespace

UnpackResult unpackImage(ByteSource &source, ImageSink &output)
{
    UnpackResult result;
    ArchiveInput input{source, {}};
    // false means the source failed before the format could be told.
    if (!readHead(source, &input.head)) {
        result.status = Status::InputEnded;
        return result;
    }
    result.format = detectImageFormat(input.head);
    if (result.format == ImageFormat::Raw) {
        // copyRaw finishes the output itself.
        result.status = copyRaw(source, input.head, output);
        return result;
    }
    result.status = unpackPacked(input, output, &result);
    if (result.status == Status::Done) {
        // The output is finished only after the source has been drained.
        drain(source);
        result.status = finished(output);
    }
    return result;
}

QString unpackFailureText(const UnpackResult &result, qint64 maxImageBytes)
{
    // Formats the file count with German digit grouping.
    const QLocale german(QLocale::German, QLocale::Germany);
    switch (result.status) {
    case Status::TooLarge:
        // The exact image size is not known here, so the smallest size that does not fit stands
        // for it.
        return cardTooSmallText(maxImageBytes + 1, maxImageBytes);
    case Status::Corrupt:
        return QStringLiteral("Die %1-Datei ist beschädigt oder unvollständig.")
            .arg(imageFormatName(result.format));
    case Status::NoFileInZip:
        return QStringLiteral("Das ZIP-Archiv enthält keine Datei; erwartet wird genau ein Image.");
    case Status::SeveralFilesInZip:
        return QStringLiteral("Das ZIP-Archiv enthält %1 Dateien statt genau eines Images: %2")
            .arg(german.toString(result.zipFiles.size()), quotedNames(result.zipFiles));
    case Status::Encrypted:
        return QStringLiteral(
            "Das ZIP-Archiv ist verschlüsselt; verschlüsselte Images werden nicht unterstützt.");
    case Status::Unsupported:
        return QStringLiteral("Das Packformat der Datei wird nicht unterstützt: %1.").arg(result.unsupported);
    // These get an empty text; the caller words them itself.
    case Status::Done:
    case Status::InputEnded:
    case Status::WriteFailed:
        break;
    }
    return QString();
}
