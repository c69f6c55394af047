/*
 * Checks, creates and writes files for a process that must not be misled by links or loosely
 * permissioned folders. The text-returning operations give an empty string for success, so callers
 * test for emptiness. UntrustedExecutableReason relies on TrustedRootDir for the enclosing folder,
 * and WriteFileAtomic fills its temporary file through WriteAll. The path helpers at the end work
 * on the text alone and never touch the disk.
 */
#include "base/files.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>

namespace vesk {

bool TrustedRootDir(const std::string &path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a good folder fails S_ISDIR below. Mask 022 holds
  // the write bits of group and others: 0755 passes, 0775 does not.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

std::string UntrustedExecutableReason(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  // Tested before S_ISREG, which a link would fail too, so the reason names the link.
  if (S_ISLNK(st.st_mode)) return "是符号链接";
  if (!S_ISREG(st.st_mode)) return "不是普通文件";
  if (st.st_uid != 0) return "不是 root 所有(uid=" + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 022) != 0) return "组或其他用户可写";
  if (!TrustedRootDir(DirName(path)))
    return "所在目录 " + DirName(path) + " 不可信(不是 root 所有 / 别人可写 / 是符号链接)";
  return "";
}

std::string MakeDirs(const std::string &path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return "mkdir " + path + ": not a directory";
  }
  // Parents come first: for /a/b/c with only /a present, the recursion makes /a/b before this call
  // makes c.
  const std::string parent = DirName(path);
  if (parent != path && parent != "/" && parent != ".") {
    std::string e = MakeDirs(parent, mode);
    if (!e.empty()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made the folder since the stat above, which counts as success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
    return PathError("mkdir", path, err);
  }
  return "";
}

int OpenForWriteNoFollow(const std::string &path, mode_t mode, bool truncate, std::string *err) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader; it is cleared once fstat
  // has shown a regular file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (truncate) flags |= O_TRUNC;
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) {
    if (err) *err = PathError("open", path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (err) *err = "open " + path + ": not a regular file";
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool WriteAll(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string WriteFileAtomic(const std::string &path, std::string_view data, mode_t mode) {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return "random source failed";
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x%02x%02x.tmp", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4],
                rnd[5], rnd[6], rnd[7]);
  // The same folder means the same file system, which rename needs to replace the target in one
  // step.
  const std::string tmp = JoinPath(DirName(path), "." + BaseName(path) + suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  std::string err;
  // The umask can strip bits from the mode given to open; fchmod sets it exactly.
  if (::fchmod(fd, mode) != 0) {
    err = PathError("chmod", tmp, errno);
  } else if (!WriteAll(fd, data.data(), data.size())) {
    err = PathError("write", tmp, errno);
  } else if (::fsync(fd) != 0) {
    err = PathError("fsync", tmp, errno);
  }
  // Closed on every path, but an earlier error is kept, being the first cause.
  if (::close(fd) != 0 && err.empty()) err = PathError("close", tmp, errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = "rename " + tmp + " " + path + ": " + ErrnoText(errno);
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

std::string DirName(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string &dir, const std::string &name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace vesk
