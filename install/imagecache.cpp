// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagecache.h"

#include "fail.h"
#include "germannumber.h"
#include "installation.h"
#include "privatefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Everything in the cache but real folders; a link counts as a file, whatever it points to. A cache
// folder that cannot be used safely (for root: a link on the way, or others may change it) shows
// nothing, and *error says why.
QFileInfoList cacheFiles(QString *error = nullptr)
{
    if (!checkPrivateFolder(Installation::imageCache(), FolderUse::Existing, error))
        return {};
    const QFileInfoList entries =
        QDir(Installation::imageCache())
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QFileInfoList files;
    for (const QFileInfo &entry : entries)
        if (entry.isSymLink() || !entry.isDir())
            files.append(entry);
    return files;
}

// Whether anything, a dangling link too, is still at path.
bool isPresent(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

const QLatin1String sealSuffix(".seal");

QString sealOf(const QString &imagePath)
{
    return imagePath + sealSuffix;
}

// What the seal of a file in this state says: a file changed, replaced or cut since it was
// checked no longer matches it, while a file damaged without a write (bit rot) still does and is
// found out by its digest.
QByteArray sealText(const struct stat &status, const QString &sha256Hex)
{
    return QStringLiteral("sha256 %1\nsize %2\nmtime %3.%4\nfile %5:%6\n")
        .arg(sha256Hex)
        .arg(qint64(status.st_size))
        .arg(qint64(status.st_mtim.tv_sec))
        .arg(qint64(status.st_mtim.tv_nsec), 9, 10, QLatin1Char('0'))
        .arg(quint64(status.st_dev))
        .arg(quint64(status.st_ino))
        .toLatin1();
}

// The regular file's state, a link not followed; false when there is none.
bool statusIn(int folder, const QString &name, struct stat *status)
{
    return ::fstatat(folder, QFile::encodeName(name).constData(), status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status->st_mode);
}

// The folder of a cache file, opened as a private folder; -1 when it cannot be used safely.
int folderOf(const QString &path, QString *error = nullptr)
{
    return openPrivateFolder(QFileInfo(path).path(), FolderUse::Existing, error);
}

// The seal files of images that are there, the most recently used first.
QFileInfoList sealsByUse(const QFileInfoList &files)
{
    QFileInfoList seals;
    for (const QFileInfo &file : files) {
        const QString image = file.filePath().chopped(sealSuffix.size());
        if (file.fileName().endsWith(sealSuffix) && !file.isSymLink() && QFileInfo(image).isFile())
            seals.append(file);
    }
    std::sort(seals.begin(), seals.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() > b.lastModified(); });
    return seals;
}

} // namespace

// A part's lock and the validator kept beside it belong to the part: they stay and go with it.
QString lockOf(const QString &path)
{
    QString part = path;
    for (const QLatin1String companion : {QLatin1String(".lock"), QLatin1String(".validator")})
        if (part.endsWith(companion))
            part.chop(companion.size());
    return part + QStringLiteral(".lock");
}

bool isLockedByOther(const QString &path)
{
    QLockFile lock(lockOf(path));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0))
        return true;
    lock.unlock();
    return false;
}

qint64 imageCacheBytes()
{
    qint64 total = 0;
    for (const QFileInfo &file : cacheFiles())
        if (!file.isSymLink() && file.isFile())
            total += file.size();
    return total;
}

bool emptyImageCache(QString *error)
{
    QString unsafe;
    const QFileInfoList files = cacheFiles(&unsafe);
    if (!unsafe.isEmpty())
        return fail(error, unsafe);
    for (const QFileInfo &entry : files) {
        if (isLockedByOther(entry.filePath()))
            continue;
        // A lock left by a dead installer goes with the check of its partial file.
        QFile file(entry.filePath());
        if (!file.remove() && isPresent(entry.filePath()))
            return fail(error, QStringLiteral("„%1“ konnte nicht gelöscht werden: %2")
                                   .arg(QDir::toNativeSeparators(entry.filePath()), file.errorString()));
    }
    return true;
}

bool clearImageCache(QStringList *report, QString *error)
{
    const qint64 bytes = imageCacheBytes();
    if (!emptyImageCache(error))
        return false;
    const qint64 kept = imageCacheBytes();
    *report << QStringLiteral("Cache geleert: %1 freigegeben.").arg(germanSize(bytes - kept));
    if (kept > 0)
        *report << QStringLiteral(
                       "Was ein anderer laufender Installer gerade herunterlädt, bleibt im Cache (%1).")
                       .arg(germanSize(kept));
    return true;
}

bool sealCachedImage(const QString &file, const QString &imagePath, const QString &sha256Hex, QString *error)
{
    const int folder = folderOf(file, error);
    if (folder < 0)
        return false;
    struct stat status;
    const bool sealed = statusIn(folder, QFileInfo(file).fileName(), &status)
                            ? replaceFileIn(folder, QFileInfo(sealOf(imagePath)).fileName(),
                                            sealText(status, sha256Hex), error)
                            : fail(error, QStringLiteral("„%1“ ist keine Datei.").arg(file));
    ::close(folder);
    return sealed;
}

bool sealHolds(const QString &imagePath, const QString &sha256Hex)
{
    const int folder = folderOf(imagePath);
    if (folder < 0)
        return false;
    struct stat status;
    bool holds = false;
    if (statusIn(folder, QFileInfo(imagePath).fileName(), &status)) {
        const int seal = openFileIn(folder, QFileInfo(sealOf(imagePath)).fileName());
        QFile sealFile;
        if (seal >= 0 && sealFile.open(seal, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            const QByteArray expected = sealText(status, sha256Hex);
            holds = sealFile.read(expected.size() + 1) == expected;
        }
    }
    ::close(folder);
    return holds;
}

void markUsed(const QString &imagePath)
{
    const int folder = folderOf(imagePath);
    if (folder < 0)
        return;
    ::utimensat(folder, QFile::encodeName(QFileInfo(sealOf(imagePath)).fileName()).constData(), nullptr,
                AT_SYMLINK_NOFOLLOW);
    ::close(folder);
}

bool removeCachedImage(const QString &imagePath)
{
    QFile::remove(sealOf(imagePath));
    return QFile::remove(imagePath);
}

void pruneImageCache(const QStringList &keep)
{
    const QFileInfoList files = cacheFiles();
    QStringList kept = keep;
    for (const QFileInfo &seal : sealsByUse(files).mid(0, cachedImagesKept))
        kept << seal.filePath() << seal.filePath().chopped(sealSuffix.size());
    for (const QFileInfo &file : files)
        if (!kept.contains(file.filePath()) && !isLockedByOther(file.filePath()))
            QFile::remove(file.filePath());
}
