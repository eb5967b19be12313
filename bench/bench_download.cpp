// SPDX-License-Identifier: GPL-3.0-or-later
// Downloads one URL into FILE as the installer does, while the pass reads the file back as it
// grows and hashes it; with IMAGE, the pass also unpacks the image into IMAGE. Prints
// "<sha256>  <FILE>" like sha256sum.
#include "downloadsource.h"
#include "imageoutput.h"
#include "sourcetap.h"
#include "unpackjob.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {
// Takes the image and drops it, for a download measured without the unpacking.
class DroppingSink : public ImageSink
{
public:
    bool write(qint64, const char *, qint64) override { return true; }
    bool finish() override { return true; }
    Failure failure() const override { return Failure::None; }
};

int fail(const QString &error)
{
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s URL FILE [IMAGE]\n", argv[0]);
        return 2;
    }
    const QUrl url(QString::fromLocal8Bit(argv[1]));
    QNetworkAccessManager network;
    DownloadSource download(&network);
    QString error;
    ImageOutput image;
    DroppingSink dropped;
    if (argc == 4 && !image.open(QString::fromLocal8Bit(argv[3]), &error))
        return fail(error);
    QFile::remove(QString::fromLocal8Bit(argv[2]));
    if (!download.start(url, QString::fromLocal8Bit(argv[2]), &error))
        return fail(error);
    bool downloaded = false;
    std::optional<UnpackResult> unpacked;
    const auto finishIfDone = [&] {
        if (downloaded && unpacked)
            QCoreApplication::exit(unpacked->ok() ? 0 : fail(unpackFailureText(*unpacked, -1)));
    };
    QObject::connect(&download, &DownloadSource::finished, [&](bool ok, const QString &downloadError) {
        if (!ok)
            QCoreApplication::exit(fail(downloadError));
        downloaded = true;
        finishIfDone();
    });
    SourceTap tap(download.bytes());
    UnpackJob job(tap, argc == 4 ? static_cast<ImageSink &>(image) : dropped, &app,
                  [&](const UnpackResult &result) {
                      unpacked = result;
                      if (result.ok())
                          std::printf("%s  %s\n", qPrintable(tap.sha256Hex()), argv[2]);
                      finishIfDone();
                  });
    return app.exec();
}
