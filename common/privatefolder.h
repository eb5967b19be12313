// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// The folders in which the installer keeps its cache, working copies and settings, and opening
// them so that nobody but their owner can put anything in their place.

// The installer's own cache folder. For a user the desktop's cache location (XDG_CACHE_HOME or
// ~/.cache). As root the environment may be a user's (sudo -E keeps HOME and XDG_CACHE_HOME): then
// below root's home from the password database, unless XDG_CACHE_HOME names a place that only root
// can change.
QString cacheLocation();

// As root, points the settings store at root's own folder, as for the cache: XDG_CONFIG_HOME where
// only root can change it, else ~/.config below root's home from the password database. A user's
// settings store stays where the desktop puts it.
void useOwnSettings();

enum class FolderUse
{
    Create,  // what is missing is made, mode 0700
    Existing // a missing folder is no error: -1 with nothing in *error
};

// Opens the folder as a directory descriptor and makes it 0700 through that descriptor. Every
// step from "/" is opened without following a link and checked on its descriptor: up to the cache
// folder's root it must belong to root or the effective user and be closed to others (a sticky
// folder such as /tmp may be open); from there down, and the folder itself, it must belong to the
// effective user and be closed to others. Returns the descriptor, or -1 with a German text naming
// the refused folder in *error.
int openPrivateFolder(const QString &path, FolderUse use, QString *error = nullptr);

// openPrivateFolder for a caller that goes on by the folder's path, which only its owner can
// change once it has passed: true then.
bool checkPrivateFolder(const QString &path, FolderUse use, QString *error = nullptr);

// Removes what in the folder is neither a regular file nor a folder (links, pipes, sockets, device
// nodes), as the entries themselves, relative to the descriptor.
void removeOddEntries(int folderFd);

// Puts content under name into the folder: written to a new file of its own (never through a link
// or a file someone put there), then renamed over name. False and *error when it cannot.
bool replaceFileIn(int folderFd, const QString &name, const QByteArray &content, QString *error = nullptr);

// The regular file name in the folder, opened for reading without following a link; -1 when none.
int openFileIn(int folderFd, const QString &name);
