// SPDX-License-Identifier: GPL-3.0-or-later
#include "keptversionlist.h"

#include "fail.h"
#include "privatefolder.h"
#include "versionlistloader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <unistd.h>

namespace {

bool isFromServer(const QUrl &url)
{
    // Only lists fetched over http or https are kept or looked up; file and other URLs are not.
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// One file per address, named by its checksum: an address may hold any character.
QString keptName(const QUrl &url)
{
    // Equal encoded addresses give the same name: 32 hex digits (the first 128 bits of the
    // SHA-256) plus ".json".
    const QByteArray digest =
        QCryptographicHash::hash(url.toEncoded(), QCryptographicHash::Sha256).toHex().left(32);
    return QString::fromLatin1(digest) + QStringLiteral(".json");
}

} // namespace

QString keptListFolder()
{
    return cacheLocation() + QStringLiteral("/lists");
}

bool keepVersionList(const QUrl &url, const QByteArray &body, QString *error)
{
    // An address that is not kept still counts as success, and nothing is written.
    if (!isFromServer(url))
        return true;
    QString reason;
    const int folder = openPrivateFolder(keptListFolder(), FolderUse::Create, &reason);
    // reason names whichever step failed: opening the folder or replacing the file.
    const bool kept = folder >= 0 && replaceFileIn(folder, keptName(url), body, &reason);
    if (folder >= 0)
        ::close(folder);
    if (!kept)
        return fail(error, QStringLiteral("Die Versionsliste konnte nicht in „%1“ aufbewahrt werden: %2")
                               .arg(QDir::toNativeSeparators(keptListFolder()), reason));
    return true;
}

bool keptVersionList(const QUrl &url, KeptVersionList *kept)
{
    if (!isFromServer(url))
        return false;
    // FolderUse::Existing looks without creating the folder just to find it empty.
    const int folder = openPrivateFolder(keptListFolder(), FolderUse::Existing);
    const int fd = folder >= 0 ? openFileIn(folder, keptName(url)) : -1;
    // The folder descriptor is no longer needed once the file is open.
    if (folder >= 0)
        ::close(folder);
    QFile file;
    // With AutoCloseHandle, QFile closes fd itself once opened; when open fails, fd is still ours
    // to close.
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    VersionList list;
    // Reads at most the same limit as a download. A kept file that no longer parses counts as no
    // kept list, and *kept is left as it was.
    if (!parseVersionList(file.read(VersionListLoader::maxListBytes), &list))
        return false;
    kept->list = list;
    // The modification time is when replaceFileIn last renamed a fresh copy into place, that is,
    // the last successful load.
    kept->loadedAt = file.fileTime(QFileDevice::FileModificationTime);
    return true;
}

QString keptListText(const QDateTime &loadedAt)
{
    // Day and month with two digits, a four-digit year and 24-hour time.
    return QStringLiteral("Versionsliste vom %1 (zuletzt geladen)")
        .arg(loadedAt.toString(QStringLiteral("dd.MM.yyyy, HH:mm")));
}
