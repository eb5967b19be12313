// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The folder Installation::imageCache(): what it holds, emptying it, the locks by which
// installers running at the same time leave each other's downloads alone, and the seal by which a
// cached image is known to be the file whose digest was checked.

// How many images the cache keeps, the most recently used first: switching between two versions
// takes both from the cache.
constexpr int cachedImagesKept = 2;

// The lock a download into the cache holds on its partial file; a lock and a validator kept beside
// the part are under the part's lock.
QString lockOf(const QString &path);

// Whether another running installer holds the lock of a cache file (or is the lock); a lock left
// by a dead one goes. A download outlasts any age that would make its lock look stale: only a
// lock whose process is gone counts as left.
bool isLockedByOther(const QString &path);

// The total size of the regular files in the image cache; 0 when there is none. Links are not
// followed.
qint64 imageCacheBytes();

// Removes every file of the image cache but what another running installer is downloading; links
// go as links, never what they point to. True when that is done or there was no cache; on failure
// *error names the file that stays.
bool emptyImageCache(QString *error = nullptr);

// Empties the image cache as emptyImageCache() does and says for the log what was freed and what
// another running installer still holds. False when a file stays; *error then names it.
bool clearImageCache(QStringList *report, QString *error = nullptr);

// Seals the cache file as the image at imagePath (the name it has, or is about to get by a
// rename): its size, modification time, device and inode, and the digest that was checked. The
// seal is a file of its own beside the image. False and *error when it cannot be written.
bool sealCachedImage(const QString &file, const QString &imagePath, const QString &sha256Hex,
                     QString *error = nullptr);

// Whether the cached image is still the file that was sealed with this digest; false for a file
// without a seal, or none.
bool sealHolds(const QString &imagePath, const QString &sha256Hex);

// Marks the cached image as the most recently used one.
void markUsed(const QString &imagePath);

// Removes the cached image and its seal; true when there was an image.
bool removeCachedImage(const QString &imagePath);

// Keeps the cachedImagesKept most recently used sealed images with their seals, what another
// running installer holds, and the paths in keep; everything else in the cache goes.
void pruneImageCache(const QStringList &keep);
