#pragma once

// File and folder operations of a root process in folders it must trust.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vesk {

// A folder (not a link) owned by root that neither group nor others may write.
bool TrustedRootDir(const std::string &path);

// Why a file is not fit to be run as root, or empty when it is: a regular
// file (not a link) owned by root, not writable by group or others, in a
// trusted folder.
std::string UntrustedExecutableReason(const std::string &path);

// Creates a folder and its parents with the mode; an existing folder is left
// as it is. Empty on success, else the error text.
std::string MakeDirs(const std::string &path, mode_t mode);

// Opens a file for writing without following a link at its last component
// (close-on-exec). Returns the descriptor or -1 with the error text.
int OpenForWriteNoFollow(const std::string &path, mode_t mode, bool truncate, std::string *err);

// Writes a whole file through a temporary file in the same folder and a
// rename, so a reader never sees half a file and a planted link is replaced,
// never followed. Empty on success, else the error text.
std::string WriteFileAtomic(const std::string &path, std::string_view data, mode_t mode);

// Writes every byte to a descriptor; false with errno on failure.
bool WriteAll(int fd, const char *data, size_t len);

std::string DirName(const std::string &path);
std::string BaseName(const std::string &path);
std::string JoinPath(const std::string &dir, const std::string &name);

}  // namespace vesk
