// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "partwriter.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

class ImageOutput;
class PieceQueue;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file over HTTP(S) or from a file URL into a local file, as sent, continuing what
// the file already holds: the network source of a pass, which reads the file while it grows.
// Runs on the event loop of the thread that owns it; the disk is written on a thread of its own.
class Downloader : public QObject
{
    Q_OBJECT

public:
    // The manager is not owned.
    explicit Downloader(QNetworkAccessManager *networkManager, QObject *parent = nullptr);
    // A running download is abandoned without finished(); the partial file of start() is removed.
    ~Downloader() override;
    Q_DISABLE_COPY(Downloader)

    // Downloads url into path as sent and continues what path already holds: only the rest is
    // asked for (HTTP Range), of the same version of the file only (If-Range, with the validator of
    // the answer that began it, kept beside path as path.validator while path is incomplete). A
    // server that sends the whole file anyway, or a newer one, replaces the bytes kept, and so
    // does a file URL. On failure, a cancel too, path keeps every byte that arrived, for the next
    // call to continue; a server that has nothing past them (HTTP 416) leaves them as the whole
    // file. Emits exactly one finished() per call, already before returning when path cannot be
    // opened. Call only while idle.
    void start(const QUrl &url, const QString &path);
    // Ends the running download; it finishes with "Abgebrochen". Once every byte has arrived there
    // is nothing left to stop: it then finishes as it would have. While idle it does nothing visible.
    void cancel();
    // The file's size as sent, the bytes kept counted, once the server has named it; -1 before or
    // without a length. The progress signal may lag behind it: a reply's own signal is held back
    // between bursts.
    qint64 expectedTotal() const;
    // Whether a body whose end cannot be known (no length, no chunked end, not a ZIP archive, the
    // one format with an end of its own) fails as soon as that shows, before any of it is stored,
    // instead of counting as complete however early it stops: for a caller without a checksum or
    // size to tell a cut-off image. Off by default; stays set for later calls.
    void setUnknownEndRefused(bool refused);
    // Whether the last download failed because its transfer stopped on the way (timed out,
    // connection broken, body cut short), which trying again may mend.
    bool wasInterrupted() const { return interrupted; }
    // The Content-Encoding the server named for the last body though it was asked for none
    // ("gzip"); empty without one. The bytes were taken as sent all the same.
    QByteArray contentEncoding() const { return encoding; }

Q_SIGNALS:
    // Bytes received so far and the expected total (-1 while unknown), of the file as sent; for a
    // file URL the bytes read. A resumed download counts the bytes it continues.
    void progress(qint64 received, qint64 total);
    // The server's final answer has arrived: the bytes kept are now either continued or replaced
    // (the file emptied). Once per download that gets an answer.
    void answered();
    // ok when the file holds the whole of it, or a German message.
    void finished(bool ok, const QString &error);

private Q_SLOTS:
    void onReadyRead();
    void onTransferProgress(qint64 received, qint64 total);
    void onFinished();

private:
    void begin();
    void failAtOnce(const QString &error);
    void request(const QUrl &url);
    void get(const QUrl &url);
    bool isRedirect() const;
    bool followRedirect();
    bool endUnknowable(const QByteArray &start) const;
    bool endAnnounced() const;
    bool mayPassBody();
    bool stopIfDiskRunsFull();
    void stopTransfer();
    static QString unknownEndText();
    QString transferFailureText() const;
    bool transferBroke() const;
    struct ContentRange
    {
        qint64 first = -1;
        qint64 last = -1;
        qint64 size = -1;
    };

    void takeAnswer();
    int httpStatus() const;
    ContentRange contentRange() const;
    bool isWholeAnswer() const;
    void rememberValidator();
    QByteArray keptValidator() const;
    void takePieces();
    bool bodyArrived() const;
    qint64 announcedLength() const;
    bool bodyIsImage() const;
    void pass(const QByteArray &piece);
    void endInput();
    void dropOutput();
    void onWritten(PartWriter::Outcome outcome);
    void finishIfDone();
    QString failureText() const;
    QString replyFailureText() const;
    QString incompleteText() const;

    QNetworkAccessManager *network;
    QString outputPath;
    int redirects = 0;
    bool unknownEndRefused = false;
    QString ownFailure;       // the downloader's own reason to stop, which beats the reply's
    bool partUseless = false; // a kept part that no later call could complete
    bool interrupted = false;
    QByteArray encoding;
    qint64 nextSpaceCheck = 0;
    QPointer<QNetworkReply> reply; // owned by the manager, which may go first
    bool localReply = false;       // a file URL's reply: finished at once, its bytes still unread
    bool replyFinished = false;
    QString replyError;
    qint64 received = 0;         // bytes taken from the reply
    QByteArray head;             // the first bytes of the body, which tell its format
    qint64 keptBytes = 0;        // of a resumed download: already in the file, not asked for
    QByteArray continuedVersion; // the validator of the answer that began the kept bytes
    bool answerTaken = false;    // the final answer's headers have been looked at
    bool inputEnded = false;
    bool cancelled = false;
    std::unique_ptr<ImageOutput> output;
    std::unique_ptr<PieceQueue> queue;
    std::unique_ptr<PartWriter> writer; // declared last: it uses output and queue until it is gone
    std::optional<PartWriter::Outcome> written;
};
