#pragma once

#include <QString>

namespace tavorin {

// The profile holds patient data, so nothing in it is for the machine's other users: its
// folders are 0700 and its files 0600. These take group and other access away from a path as
// the program makes it; the process's umask stays as it is, since it also governs the files a
// user exports elsewhere. A symbolic link and what it points to are never changed. Where the
// system has no POSIX modes they do nothing and succeed. Any thread.

// QDir::mkpath, then the folder and every folder it made owner-only. False when the folder is
// not there afterwards.
bool makeOwnerOnlyPath(const QString &dir);

// Takes group and other access away from the file or folder at `path`, when it has any. False
// when that fails; true when there is nothing at `path`.
bool makeOwnerOnly(const QString &path);

// The same for `root` and everything under it, without following symbolic links or leaving its
// file system. A profile from an earlier version or a copied one gets the modes of a new one.
void makeTreeOwnerOnly(const QString &root);

} // namespace tavorin
