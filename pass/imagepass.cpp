// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagepass.h"

#include "unpackjob.h"

ImagePass::ImagePass(ByteSource &source, ImageSink &sink, const QList<RomFile> &roms,
                     const QString &workFolder, const QDateTime &stamp, qint64 imageBytes,
                     qint64 imageByteLimit, QObject *parent)
    : QObject(parent), tap(source), patcher(sink, roms, workFolder, stamp, imageBytes),
      maxImageBytes(imageByteLimit)
{}

ImagePass::~ImagePass() = default;

void ImagePass::start()
{
    // The job reads from the tap and writes into the patcher, and reports its end through
    // onUnpacked.
    job = std::make_unique<UnpackJob>(tap, patcher, this,
                                      [this](const UnpackResult &result) { onUnpacked(result); });
}

void ImagePass::stop()
{
    // All connections are cut first, so a result that arrives while the job is torn down emits
    // nothing.
    disconnect(this, &ImagePass::finished, nullptr, nullptr);
    job.reset();
}

void ImagePass::onUnpacked(const UnpackResult &result)
{
    job.reset();
    using Status = UnpackResult::Status;
    // These statuses mean the sent bytes themselves can never give an image, as does a patcher
    // that refused the image's contents.
    damaged = result.status == Status::Corrupt || result.status == Status::NoFileInZip ||
              result.status == Status::SeveralFilesInZip || patcher.imageRefused();
    QString imageError;
    // When the write failed, the patcher's text is used; it stays empty when the fault lay in the
    // sink. When the input ended, the source ended the pass and no text is given.
    if (result.status == UnpackResult::Status::WriteFailed)
        imageError = patcher.error();
    else if (!result.ok() && result.status != UnpackResult::Status::InputEnded)
        imageError = unpackFailureText(result, maxImageBytes);
    Q_EMIT finished(result.ok(), imageError, tap.sha256Hex());
}
