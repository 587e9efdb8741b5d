// Removing a tree below a folder held open, so that no path is looked up twice: a folder
// that someone puts in the place of the one checked, or a symbolic link in any place, is
// never followed.
#pragma once

#include <sys/stat.h>

#include <string>

namespace orvy {

// Removes the entry `name` of the open folder `dirfd`, and what it holds when it is a folder,
// without following any symbolic link: a link goes, never what it points to. A tree deeper
// than `max_depth` is left alone (ELOOP). Returns 0 or the first errno met.
int RemoveTreeAt(int dirfd, const char* name, int max_depth = 16);

// The same for an entry already looked at with fstatat(AT_SYMLINK_NOFOLLOW): a folder that is
// no longer the one `seen` describes (another folder put in its place) is left alone
// (ESTALE).
int RemoveTreeAt(int dirfd, const char* name, const struct stat& seen, int max_depth = 16);

// RemoveTreeAt of the path's last name, below its folder (the path's other names may be links).
int RemoveTree(const std::string& path, int max_depth = 16);

}  // namespace orvy
