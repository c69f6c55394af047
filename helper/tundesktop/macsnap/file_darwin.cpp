// The snapshot's files: trust tests, reading, writing, the liveness lock.

#include "tundesktop/macsnap/macsnap.h"

#include "base/files.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace vesk::macsnap {

namespace {

// Tags ENOENT as NotExist, which lets Load treat a missing directory as no snapshot.
Error errnoError(const std::string &op, const std::string &path, int e) {
  Error err = MakeError(PathError(op, path, e));
  if (e == ENOENT) err.kinds.push_back(Kind::NotExist);
  return err;
}

}  // namespace

Err verifyDir(const std::string &dir) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return errnoError("lstat", dir, errno);
  // Mask 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and
  // fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != kTrustedUID || (st.st_mode & 022) != 0) {
    return Wrap(Kind::Untrusted, Fmt("%w:目录 %s 必须是 root 所有、组和其他人不可写的真实目录", {kErrUntrusted, dir}));
  }
  return std::nullopt;
}

// An empty result with an empty *err means that no snapshot exists; callers must look at *err to
// tell this from a failure.
std::optional<State> Load(const std::string &path, Err *err) {
  *err = std::nullopt;
  if (Err e = verifyDir(DirName(path))) {
    if (!e->Is(Kind::NotExist)) *err = e;
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO, which the regular-file test
  // below then rejects.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the lstat below may overwrite errno.
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    struct stat lst {};
    if (e == ELOOP || (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))) {
      *err = Wrap(Kind::Untrusted, Fmt("%w:%s 是符号链接", {kErrUntrusted, path}));
    } else {
      *err = MakeError(Fmt("打开残留快照 %s: %w", {path, PathError("open", path, e)}));
    }
    return std::nullopt;
  }
  struct stat st {};
  // fstat examines the opened file itself, so the checks hold for the bytes read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != kTrustedUID || (st.st_mode & 022) != 0) {
    ::close(fd);
    *err = Wrap(Kind::Untrusted, Fmt("%w:%s 必须是 root 所有、别人不可写的普通文件", {kErrUntrusted, path}));
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  while (static_cast<int64_t>(data.size()) <= kMaxFileBytes) {
    // Reads at most one byte past the limit: a file of exactly kMaxFileBytes is accepted, and one
    // more byte shows it is too long.
    const size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(kMaxFileBytes + 1) - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      *err = MakeError(Fmt("读残留快照 %s: %w", {path, PathError("read", path, e)}));
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (static_cast<int64_t>(data.size()) > kMaxFileBytes) {
    *err = Wrap(Kind::Corrupt, Fmt("%w:文件超过 %d 字节", {kErrCorrupt, std::to_string(kMaxFileBytes)}));
    return std::nullopt;
  }
  std::string why;
  std::optional<State> st2 = Decode(data, &why);
  if (!st2) {
    *err = Wrap(Kind::Corrupt, Fmt("%w:%v", {kErrCorrupt, why}));
    return std::nullopt;
  }
  // A foreign kernel tag or a version below 1 falls through to Corrupt.
  if (st2->kernel == kKernelTag && st2->version >= 1) {
    if (st2->version == kVersion) return st2;
    *err = Wrap(Kind::Newer,
                Fmt("%w:version=%d > %d", {kErrNewer, std::to_string(st2->version), std::to_string(kVersion)}));
    return std::nullopt;
  }
  *err = Wrap(Kind::Corrupt, Fmt("%w:kernel=%q version=%d", {kErrCorrupt, st2->kernel, std::to_string(st2->version)}));
  return std::nullopt;
}

// Writes a temporary file in the same directory and renames it over the target, so a reader finds
// either the old snapshot or the complete new one.
Err Save(const std::string &path, const State *st) {
  if (path.empty() || st == nullptr) return MakeError("macsnap: 快照路径或内容为空");
  const std::string dir = DirName(path);
  if (Err e = verifyDir(dir)) return e;
  State s = *st;
  // Load accepts only this version and tag, so they are stamped here whatever the caller's state
  // holds.
  s.version = kVersion;
  s.kernel = kKernelTag;
  const std::string text = Encode(s);
  std::string tmpl = JoinPath(dir, ".tun-routes-XXXXXX.tmp");
  // The 4 is the length of ".tmp", and the call writes the chosen name back into tmpl.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return MakeError(Fmt("创建残留快照临时文件: %w", {PathError("open", tmpl, errno)}));
  Err out;
  if (!WriteAll(fd, text.data(), text.size())) {
    out = MakeError(Fmt("写残留快照: %w", {PathError("write", tmpl, errno)}));
  } else if (::fsync(fd) != 0) {
    out = MakeError(Fmt("落盘残留快照: %w", {PathError("sync", tmpl, errno)}));
  } else if (::fchmod(fd, 0600) != 0) {
    out = MakeError(PathError("chmod", tmpl, errno));
  }
  // The descriptor is closed in every case, but an earlier error is the one reported.
  if (::close(fd) != 0 && !out) out = MakeError(PathError("close", tmpl, errno));
  if (!out && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    out = MakeError("rename " + tmpl + " " + path + ": " + ErrnoText(errno));
  }
  ::unlink(tmpl.c_str());  // gone after a successful rename
  return out;
}

Err Remove(const std::string &path) {
  // A file that is already gone counts as removed, so repeated calls succeed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return MakeError(PathError("remove", path, errno));
  return std::nullopt;
}

Release AcquireLock(const std::string &path, Err *err) {
  *err = std::nullopt;
  if (Err e = verifyDir(DirName(path))) {
    *err = e;
    return nullptr;
  }
  // The lock needs its own file because Save replaces the snapshot by rename, and a lock on the
  // old file would not exclude a holder of the new one.
  const std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = MakeError(Fmt("打开存活锁 %s.lock: %w", {path, PathError("open", lockPath, errno)}));
    return nullptr;
  }
  for (;;) {
    // LOCK_NB returns at once when another holder exists, which is reported as Busy instead of
    // waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      *err = Wrap(Kind::Busy, kErrBusy);
    } else {
      *err = MakeError(Fmt("拿存活锁 %s.lock: %w", {path, "flock: " + ErrnoText(e)}));
    }
    return nullptr;
  }
  // Copies of the returned function share this descriptor, so the first call unlocks and later
  // ones do nothing. Dropping the function uncalled keeps the lock until the process ends.
  auto held = std::make_shared<int>(fd);
  return [held] {
    if (*held < 0) return;
    ::flock(*held, LOCK_UN);
    ::close(*held);
    *held = -1;
  };
}

}  // namespace vesk::macsnap
