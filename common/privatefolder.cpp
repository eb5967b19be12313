// SPDX-License-Identifier: GPL-3.0-or-later
#include "privatefolder.h"

#include "fail.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QSettings>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

bool closedToOthers(const struct stat &status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// On the way to the cache folder's root: root's or the user's, and closed to others. In a sticky
// folder (/tmp) others may add entries but neither remove nor rename ours.
bool safeOnTheWay(const struct stat &status)
{
    return (status.st_uid == 0 || status.st_uid == ::geteuid()) &&
           (closedToOthers(status) || (status.st_mode & S_ISVTX) != 0);
}

// From the cache folder's root down: the user's own, and closed to others.
bool ownAndClosed(const struct stat &status)
{
    return status.st_uid == ::geteuid() && closedToOthers(status);
}

QString effectiveUserName()
{
    const passwd *user = ::getpwuid(::geteuid());
    return user && user->pw_name ? QFile::decodeName(user->pw_name) : QString::number(::geteuid());
}

QString unsafe(const QString &path, const QString &reason)
{
    return QStringLiteral("Der Ordner %1 kann nicht sicher benutzt werden: %2").arg(path, reason);
}

QString notOwnText()
{
    return QStringLiteral("Er gehört nicht %1 oder andere dürfen darin schreiben.").arg(effectiveUserName());
}

QString notSafeOnTheWayText()
{
    if (runningAsRoot())
        return notOwnText();
    return QStringLiteral("Er gehört weder root noch %1 oder andere dürfen darin schreiben.")
        .arg(effectiveUserName());
}

bool isAtOrBelow(const QString &path, const QString &root)
{
    return !root.isEmpty() && (path == root || path.startsWith(root + QLatin1Char('/')));
}

// The next folder of a walk, made when it is missing and wanted; a link is not followed.
int openStep(int parent, const QByteArray &name, FolderUse use)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::openat(parent, name.constData(), flags);
    if (fd < 0 && errno == ENOENT && use == FolderUse::Create &&
        (::mkdirat(parent, name.constData(), 0700) == 0 || errno == EEXIST))
        fd = ::openat(parent, name.constData(), flags);
    return fd;
}

QString stepFailure(const QString &path, int errorNumber)
{
    if (errorNumber == ELOOP || errorNumber == ENOTDIR)
        return unsafe(path, QStringLiteral("Dort steht eine Verknüpfung oder kein Ordner."));
    return unsafe(path, QString::fromLocal8Bit(std::strerror(errorNumber)));
}

// Whether the folder open as fd, reached as path, may be used on the way (or, last, as the
// folder itself); else *error names it.
bool stepIsSafe(int fd, const QString &path, bool own, QString *error)
{
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode))
        return fail(error, unsafe(path, QStringLiteral("Dort steht kein Ordner.")));
    if (own ? ownAndClosed(status) : safeOnTheWay(status))
        return true;
    return fail(error, unsafe(path, own ? notOwnText() : notSafeOnTheWayText()));
}

// Walks from "/" to the folder one step at a time, each step relative to the descriptor of the
// one before and checked on it; cacheRoot is where the user's own folders begin. A missing folder
// under FolderUse::Existing ends the walk with -1, *missing set and no error.
int walkTo(const QString &path, const QString &cacheRoot, FolderUse use, bool *missing, QString *error)
{
    const QString clean = QDir::cleanPath(path);
    int fd = clean.startsWith(QLatin1Char('/')) ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0) {
        fail(error, unsafe(path, QStringLiteral("Der Pfad ist nicht absolut.")));
        return -1;
    }
    QString walked = QStringLiteral("/");
    for (const QString &name : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!stepIsSafe(fd, walked, isAtOrBelow(walked, cacheRoot), error)) {
            ::close(fd);
            return -1;
        }
        walked = QDir::cleanPath(walked + QLatin1Char('/') + name);
        const int next = openStep(fd, QFile::encodeName(name), use);
        const int errorNumber = errno;
        ::close(fd);
        if (next < 0) {
            *missing = errorNumber == ENOENT;
            if (!*missing || use == FolderUse::Create)
                fail(error, stepFailure(walked, errorNumber));
            return -1;
        }
        fd = next;
    }
    if (!stepIsSafe(fd, clean, true, error)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the folder, or as much of it as exists, is one only root can change.
bool pathOnlyRootCanChange(const QString &path)
{
    bool missing = false;
    const int fd = walkTo(path, QDir::cleanPath(path), FolderUse::Existing, &missing, nullptr);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0 || missing;
}

// Root's folder of one kind: the environment's where only root can change it, else the one below
// root's home from the password database.
QString rootBase(const char *variable, const QString &belowHome)
{
    const QString chosen = qEnvironmentVariable(variable);
    if (QDir::isAbsolutePath(chosen) && pathOnlyRootCanChange(chosen))
        return QDir::cleanPath(chosen);
    const passwd *root = ::getpwuid(0);
    const QString home = root && root->pw_dir && root->pw_dir[0] == '/' ? QFile::decodeName(root->pw_dir)
                                                                        : QStringLiteral("/root");
    return QDir::cleanPath(home + QLatin1Char('/') + belowHome);
}

QString cacheRoot()
{
    if (runningAsRoot())
        return rootBase("XDG_CACHE_HOME", QStringLiteral(".cache"));
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
}

} // namespace

QString cacheLocation()
{
    // The installer's part below the cache, as it is for every user.
    const QString own = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return cacheRoot() + QLatin1Char('/') + QDir(generic).relativeFilePath(own);
}

void useOwnSettings()
{
    if (!runningAsRoot())
        return;
    const QString folder = rootBase("XDG_CONFIG_HOME", QStringLiteral(".config"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

int openPrivateFolder(const QString &path, FolderUse use, QString *error)
{
    bool missing = false;
    const int fd = walkTo(path, cacheRoot(), use, &missing, error);
    if (fd < 0)
        return -1;
    struct stat status;
    if (::fstat(fd, &status) == 0 && (status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int errorNumber = errno;
        ::close(fd);
        fail(error, unsafe(path, QString::fromLocal8Bit(std::strerror(errorNumber))));
        return -1;
    }
    return fd;
}

bool checkPrivateFolder(const QString &path, FolderUse use, QString *error)
{
    const int fd = openPrivateFolder(path, use, error);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void removeOddEntries(int folderFd)
{
    // The listing gets a descriptor of its own, which closedir closes.
    const int listing = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *folder = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!folder) {
        if (listing >= 0)
            ::close(listing);
        return;
    }
    QList<QByteArray> odd;
    while (const dirent *entry = ::readdir(folder)) {
        struct stat status;
        if (::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
            odd.append(QByteArray(entry->d_name));
    }
    ::closedir(folder);
    for (const QByteArray &name : std::as_const(odd))
        ::unlinkat(folderFd, name.constData(), 0);
}

bool replaceFileIn(int folderFd, const QString &name, const QByteArray &content, QString *error)
{
    const QByteArray target = QFile::encodeName(name);
    const QByteArray fresh = target + ".new-" + QByteArray::number(::getpid());
    ::unlinkat(folderFd, fresh.constData(), 0); // one a run that died left behind
    const int fd =
        ::openat(folderFd, fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(error, QString::fromLocal8Bit(std::strerror(errno)));
    QFile file;
    file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    const bool written = file.write(content) == content.size() && file.flush() && ::fdatasync(fd) == 0;
    const QString writeError = file.errorString();
    file.close();
    if (written && ::renameat(folderFd, fresh.constData(), folderFd, target.constData()) == 0)
        return true;
    const QString reason = written ? QString::fromLocal8Bit(std::strerror(errno)) : writeError;
    ::unlinkat(folderFd, fresh.constData(), 0);
    return fail(error, reason);
}

int openFileIn(int folderFd, const QString &name)
{
    const int fd = ::openat(folderFd, QFile::encodeName(name).constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}
