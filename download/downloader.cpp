// SPDX-License-Identifier: GPL-3.0-or-later
#include "downloader.h"

#include "germannumber.h"
#include "imageformat.h"
#include "imageoutput.h"
#include "networkrequest.h"
#include "piecequeue.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStorageInfo>

namespace {
// The most that is read at once and that the network layer buffers, so memory stays flat when the
// network is faster than the disk.
constexpr qint64 pieceSize = 256 * 1024;
// What waits for the writing thread: enough to keep it busy while the network stalls briefly.
constexpr qint64 queueCapacity = 16 * pieceSize;
// The most taken from the reply in one pass of the event loop while more is on its way.
constexpr qint64 passLimit = 4 * pieceSize;
constexpr int transferTimeoutMs = 30000;
// As many as the network layer would follow.
constexpr int maxRedirects = 20;
// How often the free space is looked at, and how much of it a download leaves for the rest of
// the system: a twentieth of the file system, at most 64 MiB, and at least what may still be on
// its way to the disk.
constexpr qint64 spaceCheckSpacing = 1024 * 1024;
constexpr qint64 maxSpaceReserve = 64 * 1024 * 1024;
constexpr qint64 minSpaceReserve = queueCapacity + spaceCheckSpacing;

bool isTimeout(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError;
}

bool isBrokenConnection(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::RemoteHostClosedError ||
           error == QNetworkReply::NetworkSessionFailedError ||
           error == QNetworkReply::TemporaryNetworkFailureError ||
           error == QNetworkReply::UnknownNetworkError;
}

constexpr qint64 maxValidatorSize = 256;

// Where a part's validator is kept.
QString validatorPath(const QString &partPath)
{
    return partPath + QStringLiteral(".validator");
}

// A header value as servers send it: printable ASCII, not too long.
bool isUsableValidator(const QByteArray &validator)
{
    if (validator.isEmpty() || validator.size() > maxValidatorSize)
        return false;
    for (const char c : validator)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// Where the network layer itself would go: http and https only, never from https to http.
bool isSafeRedirect(const QUrl &from, const QUrl &to)
{
    const QString scheme = to.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    return scheme == QLatin1String("https") || from.scheme().toLower() != QLatin1String("https");
}
} // namespace

Downloader::Downloader(QNetworkAccessManager *networkManager, QObject *parent)
    : QObject(parent), network(networkManager)
{}

// A download still running when its owner goes away is abandoned: the transfer stops and the
// partial file stays to be continued. The reply may already be gone with its manager.
Downloader::~Downloader()
{
    writer.reset();
    if (reply) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    dropOutput();
}

// A file URL is read whole again: it costs no more than reading what is kept.
void Downloader::start(const QUrl &url, const QString &path)
{
    begin();
    outputPath = path;
    QString error;
    if (!output->openToContinue(path, &error))
        return failAtOnce(error);
    if (url.isLocalFile())
        output->startAfresh();
    keptBytes = output->continuesFrom();
    continuedVersion = keptBytes > 0 ? keptValidator() : QByteArray();
    if (keptBytes > 0) {
        QFile part(path);
        if (part.open(QIODevice::ReadOnly))
            head = part.read(imageFormatHeadSize);
    }
    request(url);
}

void Downloader::begin()
{
    cancelled = false;
    partUseless = false;
    interrupted = false;
    encoding.clear();
    ownFailure.clear();
    redirects = 0;
    nextSpaceCheck = 0;
    replyFinished = false;
    inputEnded = false;
    replyError.clear();
    received = 0;
    keptBytes = 0;
    head.clear();
    written.reset();
    output = std::make_unique<ImageOutput>();
}

void Downloader::failAtOnce(const QString &error)
{
    dropOutput();
    Q_EMIT finished(false, error);
}

void Downloader::request(const QUrl &url)
{
    queue = std::make_unique<PieceQueue>(queueCapacity, [this] {
        QMetaObject::invokeMethod(this, &Downloader::takePieces, Qt::QueuedConnection);
    });
    writer = std::make_unique<PartWriter>(*queue, *output, this,
                                          [this](PartWriter::Outcome outcome) { onWritten(outcome); });
    get(url);
}

// Redirects are followed here rather than by the network layer, which joins the headers of
// every answer on the way: the length and range read are then the final answer's own. The bytes
// are asked for as stored, so that they are what the list's checksum names.
void Downloader::get(const QUrl &url)
{
    localReply = url.isLocalFile();
    QNetworkRequest get = networkRequest(url, transferTimeoutMs);
    get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    get.setRawHeader("Accept-Encoding", "identity");
    if (keptBytes > 0)
        get.setRawHeader("Range", "bytes=" + QByteArray::number(keptBytes) + '-');
    if (keptBytes > 0 && !continuedVersion.isEmpty())
        get.setRawHeader("If-Range", continuedVersion);
    answerTaken = false;
    reply = network->get(get);
    reply->setReadBufferSize(pieceSize);
    connect(reply, &QNetworkReply::readyRead, this, &Downloader::onReadyRead);
    if (!localReply)
        connect(reply, &QNetworkReply::downloadProgress, this, &Downloader::onTransferProgress);
    connect(reply, &QNetworkReply::finished, this, &Downloader::onFinished);
}

void Downloader::cancel()
{
    cancelled = true;
    if (!writer)
        return;
    // Takes the last bytes when all have arrived, which leaves nothing to cancel.
    takePieces();
    if (reply && !inputEnded)
        reply->abort();
    queue->stop();
}

void Downloader::setUnknownEndRefused(bool refused)
{
    unknownEndRefused = refused;
}

void Downloader::onReadyRead()
{
    takePieces();
}

void Downloader::onTransferProgress(qint64 bytes, qint64 total)
{
    if (isRedirect())
        return;
    takeAnswer();
    Q_EMIT progress(keptBytes + bytes, total < 0 ? -1 : keptBytes + total);
}

void Downloader::onFinished()
{
    if (isRedirect() && followRedirect())
        return;
    replyFinished = true;
    replyError = replyFailureText();
    encoding = reply->rawHeader("Content-Encoding").trimmed();
    if (encoding.compare("identity", Qt::CaseInsensitive) == 0)
        encoding.clear();
    // A transfer ended here, for a cancel, a refusal or a failed write, broke for no other reason.
    interrupted =
        !cancelled && ownFailure.isEmpty() && written != PartWriter::Outcome::WriteFailed && transferBroke();
    if (replyError.isEmpty()) {
        takePieces();
    } else if (!inputEnded) {
        inputEnded = true;
        queue->stop();
    }
    finishIfDone();
}

// Hands what the reply holds to the writing thread: while bytes are on their way only as much as
// the queue takes, so memory stays flat, and at most passLimit at once, so the event loop stays
// responsive; once every byte has arrived all of it, so the input ends. A local file's reply has
// its bytes at hand but unread: they arrive as they are read, and so does the progress.
void Downloader::takePieces()
{
    if (!reply || !reply->isOpen() || inputEnded || (cancelled && !bodyArrived()))
        return;
    if (isRedirect()) {
        reply->skip(reply->bytesAvailable());
        return;
    }
    takeAnswer();
    if (!mayPassBody())
        return;
    const qint64 before = received;
    while (reply->bytesAvailable() > 0 &&
           (bodyArrived() || (received - before < passLimit && queue->acceptsMore())))
        pass(reply->read(pieceSize));
    if (inputEnded)
        return;
    if ((bodyArrived() || (localReply && replyFinished)) && reply->bytesAvailable() == 0)
        endInput();
    else if (reply->bytesAvailable() > 0 && received - before >= passLimit)
        QMetaObject::invokeMethod(this, &Downloader::takePieces, Qt::QueuedConnection);
    if (localReply && received > before)
        Q_EMIT progress(received, announcedLength());
}

bool Downloader::bodyArrived() const
{
    if (replyFinished && !localReply)
        return true;
    const qint64 length = announcedLength();
    const qint64 present = localReply ? received : received + reply->bytesAvailable();
    return length >= 0 && present >= length;
}

qint64 Downloader::expectedTotal() const
{
    const qint64 length = reply && !isRedirect() ? announcedLength() : -1;
    return length < 0 ? -1 : keptBytes + length;
}

// The length of the body as sent, or -1 while unknown. An encoded body is taken as it comes, so
// its length counts too.
qint64 Downloader::announcedLength() const
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? length.toLongLong() : -1;
}

bool Downloader::isRedirect() const
{
    return !localReply && httpStatus() / 100 == 3 &&
           reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
}

// Asks for the redirect's target in place of the reply; false, with the reason kept, when the
// target is refused.
bool Downloader::followRedirect()
{
    const QUrl from = reply->url();
    const QUrl to = from.resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    if (++redirects > maxRedirects) {
        ownFailure = QStringLiteral("Zu viele Weiterleitungen (mehr als %1)").arg(maxRedirects);
        return false;
    }
    if (!isSafeRedirect(from, to)) {
        ownFailure =
            QStringLiteral("Weiterleitung nach „%1“ abgelehnt: Sie ist unsicherer als die Adresse davor")
                .arg(to.toDisplayString());
        return false;
    }
    reply->disconnect(this);
    reply->deleteLater();
    get(to);
    return true;
}

// The end is known from a file, an announced length or a chunked body's last chunk; without them
// only from a format that marks its own end. Of the formats only ZIP does: raw bytes end anywhere,
// and xz, zstd, gzip and bzip2 may be a row of streams, each complete in itself, so a body cut
// where one ends unpacks without a fault.
bool Downloader::endUnknowable(const QByteArray &start) const
{
    return !endAnnounced() && detectImageFormat(start) != ImageFormat::Zip;
}

bool Downloader::endAnnounced() const
{
    return localReply || announcedLength() >= 0 ||
           reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
}

// Whether the body may be handed on. For a caller that cannot tell a cut-off image otherwise, the
// first bytes decide before any of them goes on, so that nothing of a refused body reaches the
// card: they wait in the reply until there are enough to tell the format, or the body has ended.
bool Downloader::mayPassBody()
{
    if (!unknownEndRefused || received > 0 || !ownFailure.isEmpty() || !bodyIsImage() || endAnnounced())
        return true;
    const QByteArray start = head + reply->peek(imageFormatHeadSize - head.size());
    if (start.size() < imageFormatHeadSize && !bodyArrived())
        return false;
    if (!endUnknowable(start))
        return true;
    ownFailure = unknownEndText();
    stopTransfer();
    return false;
}

// Stops a body without a length, which nobody could measure against the free space beforehand,
// before the disk is full rather than when it is: the system needs the last bytes too.
bool Downloader::stopIfDiskRunsFull()
{
    if (received < nextSpaceCheck || localReply || announcedLength() >= 0)
        return false;
    nextSpaceCheck = received + spaceCheckSpacing;
    const QStorageInfo disk(QFileInfo(outputPath).absolutePath());
    const qint64 reserve = qBound(minSpaceReserve, disk.bytesTotal() / 20, maxSpaceReserve);
    if (!disk.isValid() || disk.bytesAvailable() >= reserve)
        return false;
    ownFailure =
        QStringLiteral("Auf dem Datenträger von %1 ist kaum noch Platz frei; der Download wurde nach "
                       "%2 gestoppt, bevor er voll ist.")
            .arg(QFileInfo(outputPath).absolutePath(), germanSize(keptBytes + received));
    partUseless = true;
    stopTransfer();
    return true;
}

// Ends the transfer for a reason of the downloader's own, kept in ownFailure.
void Downloader::stopTransfer()
{
    if (reply && !replyFinished)
        reply->abort();
    if (queue && !inputEnded) {
        inputEnded = true;
        queue->stop();
    }
}

QString Downloader::unknownEndText()
{
    return QStringLiteral("Das Image kann nicht geprüft werden: Der Server nennt keine Länge und es gibt "
                          "keine Prüfsumme, ein unvollständiger Download bliebe unbemerkt.");
}

// The final answer's headers, taken once. A server that ignores the Range request, or whose file
// changed since the bytes kept (If-Range), sends the whole file; it then replaces the bytes kept,
// before any piece is passed on. A whole file stored as sent is remembered by its validator, for
// a later continuation to name.
void Downloader::takeAnswer()
{
    if (answerTaken || localReply || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return;
    answerTaken = true;
    if (isWholeAnswer()) {
        rememberValidator();
        if (keptBytes > 0) {
            keptBytes = 0;
            head.clear();
            output->startAfresh();
        }
    }
    Q_EMIT answered();
}

int Downloader::httpStatus() const
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// From "Content-Range: bytes FIRST-LAST/SIZE"; first -1 without one, size -1 when unknown ("*").
Downloader::ContentRange Downloader::contentRange() const
{
    const QByteArray range = reply->rawHeader("Content-Range").trimmed();
    const qint64 dash = range.indexOf('-');
    const qint64 slash = range.indexOf('/');
    ContentRange parsed;
    if (!range.startsWith("bytes ") || dash < 0 || slash < dash)
        return parsed;
    bool firstOk = false;
    bool lastOk = false;
    bool sizeOk = false;
    const qint64 first = range.mid(6, dash - 6).toLongLong(&firstOk);
    const qint64 last = range.mid(dash + 1, slash - dash - 1).toLongLong(&lastOk);
    const qint64 size = range.mid(slash + 1).toLongLong(&sizeOk);
    if (firstOk && lastOk && first <= last)
        parsed = ContentRange{first, last, sizeOk ? size : -1};
    return parsed;
}

// A partial answer from the first byte to the last is the whole file, as some servers send it
// even to a request without a range.
bool Downloader::isWholeAnswer() const
{
    const int status = httpStatus();
    if (status != 206)
        return status == 200;
    const ContentRange range = contentRange();
    return range.first == 0 && range.size == range.last + 1;
}

// An error page is no image, and neither is a partial answer that does not continue the bytes
// kept.
bool Downloader::bodyIsImage() const
{
    if (localReply)
        return true;
    if (keptBytes > 0)
        return httpStatus() == 206 && contentRange().first == keptBytes;
    return isWholeAnswer();
}

// The validator of the answer that began the file: a strong ETag, else its date. Kept beside the
// file, so that a continuation in a later run asks for the rest of this version only.
void Downloader::rememberValidator()
{
    QByteArray validator = reply->rawHeader("ETag").trimmed();
    if (validator.isEmpty() || validator.startsWith("W/"))
        validator = reply->rawHeader("Last-Modified").trimmed();
    if (!isUsableValidator(validator)) {
        QFile::remove(validatorPath(outputPath));
        return;
    }
    // Written beside and renamed over it: whatever stands at the name is replaced, not followed.
    QSaveFile file(validatorPath(outputPath));
    if (file.open(QIODevice::WriteOnly))
        file.write(validator);
    file.commit();
}

QByteArray Downloader::keptValidator() const
{
    QFile file(validatorPath(outputPath));
    const QByteArray validator =
        file.open(QIODevice::ReadOnly) ? file.read(maxValidatorSize + 1) : QByteArray();
    return isUsableValidator(validator) ? validator : QByteArray();
}

void Downloader::pass(const QByteArray &piece)
{
    if (!bodyIsImage() || inputEnded)
        return;
    received += piece.size();
    if (head.size() < imageFormatHeadSize)
        head += piece.left(imageFormatHeadSize - head.size());
    queue->push(piece);
    stopIfDiskRunsFull();
}

// What arrived stays for the next download to continue, unless it never can.
void Downloader::dropOutput()
{
    if (output && !partUseless) {
        output->keep();
    } else if (output) {
        output->discard();
        QFile::remove(validatorPath(outputPath));
    }
    output.reset();
}

void Downloader::endInput()
{
    inputEnded = true;
    queue->close();
}

// A failed write ends the transfer at once instead of downloading the rest in vain.
void Downloader::onWritten(PartWriter::Outcome outcome)
{
    written = outcome;
    if (outcome == PartWriter::Outcome::WriteFailed && reply && !replyFinished)
        reply->abort();
    finishIfDone();
}

void Downloader::finishIfDone()
{
    if (!writer || !written || !replyFinished)
        return;
    writer.reset();
    queue.reset();
    if (reply)
        reply->deleteLater();
    // A part on a full disk would fail the same way however it was continued.
    if (written == PartWriter::Outcome::WriteFailed)
        partUseless = true;
    const QString error = failureText();
    if (!error.isEmpty())
        return failAtOnce(error);
    output.reset();
    // A whole file is continued no more.
    QFile::remove(validatorPath(outputPath));
    Q_EMIT finished(true, QString());
}

// A complete file counts, even when a cancel came too late to stop anything.
QString Downloader::failureText() const
{
    if (!ownFailure.isEmpty())
        return ownFailure;
    if (written == PartWriter::Outcome::Written && replyError.isEmpty())
        return unknownEndRefused && reply && endUnknowable(head) ? unknownEndText() : QString();
    if (cancelled)
        return QStringLiteral("Abgebrochen");
    if (written == PartWriter::Outcome::WriteFailed)
        return QStringLiteral(
            "Schreiben der heruntergeladenen Datei fehlgeschlagen (Platz im Arbeitsordner?)");
    return replyError;
}

QString Downloader::replyFailureText() const
{
    const int status = httpStatus();
    if (keptBytes > 0 && status == 416)
        return QString();
    if (reply->error() != QNetworkReply::NoError) {
        if (status == 404)
            return QStringLiteral("Das Image wurde auf dem Server nicht gefunden (HTTP 404)");
        if (status < 400)
            return transferFailureText();
    } else if (bodyIsImage()) {
        return incompleteText();
    }
    return QStringLiteral("Server antwortet mit HTTP %1").arg(status);
}

// The network layer at times reports a connection closed before the announced length as a
// regular end; the length the server announced tells.
QString Downloader::incompleteText() const
{
    const qint64 announced = announcedLength();
    const qint64 all = received + reply->bytesAvailable();
    if (announced < 0 || all == announced)
        return QString();
    return QStringLiteral("Download unvollständig: %1 von %2 Bytes empfangen").arg(all).arg(announced);
}

bool Downloader::transferBroke() const
{
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError)
        return bodyIsImage() && !incompleteText().isEmpty();
    return isTimeout(error) || isBrokenConnection(error);
}

// A transfer that stops on the way says how: it timed out or the connection broke. The network
// layer reports its timeout as a cancel, which is not the user's.
QString Downloader::transferFailureText() const
{
    if (isTimeout(reply->error()))
        return QStringLiteral("Zeitüberschreitung: Der Server hat %1 Sekunden lang keine Daten gesendet.")
            .arg(transferTimeoutMs / 1000);
    if (isBrokenConnection(reply->error()))
        return QStringLiteral("Die Verbindung zum Server ist abgebrochen (%1).").arg(reply->errorString());
    return reply->errorString();
}
