/*
 * Wraps POSIX file calls so that most failures surface as an FsError carrying errno, which
 * isDiskFullCode() can then classify. exists() and readSmallFile() report trouble through their
 * return value instead. Paths pass through native() on their way to the system, and
 * writeFileAtomic() builds on WriteFile and renameFile() to replace a file in one step.
 */
#include "update/update_fs.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::updatefs {

namespace {

QByteArray native(const QString &path) { return QFile::encodeName(path); }

// The code comes in as an argument, so building the message cannot overwrite errno first.
[[noreturn]] void fail(const char *op, const QString &path, int code) {
  throw FsError(QString::fromLatin1(op), path, code);
}

}  // namespace

FsError::FsError(const QString &op, const QString &path, int code)
    : std::runtime_error(
          QString(op + u' ' + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code))).toStdString()),
      op_(op),
      code_(code) {}

// A used-up quota counts as a full disk.
bool isDiskFullCode(int code) { return code == ENOSPC || code == EDQUOT; }

void makePath(const QString &dir, unsigned mode) {
  const QByteArray path = native(dir);
  struct stat st {};
  if (::stat(path.constData(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    fail("mkdir", dir, ENOTDIR);
  }
  // Parents come first: for "/a/b/c" with only "/a" present, the calls create "/a/b" and then
  // "/a/b/c". EEXIST is accepted because another process may create the folder after the stat.
  const qsizetype slash = dir.lastIndexOf(u'/');
  if (slash > 0) makePath(dir.left(slash), mode);
  if (::mkdir(path.constData(), mode) != 0 && errno != EEXIST) fail("mkdir", dir, errno);
}

std::optional<qint64> fileSize(const QString &path) {
  struct stat st {};
  if (::stat(native(path).constData(), &st) != 0) {
    // ENOTDIR means a parent in the path is a plain file, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<qint64>(st.st_size);
}

bool exists(const QString &path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link exists; any error counts as absent.
  return ::lstat(native(path).constData(), &st) == 0;
}

void removeFile(const QString &path) {
  if (::unlink(native(path).constData()) != 0 && errno != ENOENT) fail("unlink", path, errno);
}

void renameFile(const QString &from, const QString &to) {
  if (::rename(native(from).constData(), native(to).constData()) != 0) fail("rename", from, errno);
}

void writeFileAtomic(const QString &path, const QByteArray &content) {
  // The temporary file sits beside the target because rename works only within one file system.
  // Calls for the same path share this name, so they must not overlap.
  const QString temp = path + QStringLiteral(".tmp");
  {
    WriteFile file;
    file.open(temp, false);
    try {
      file.write(content.constData(), content.size());
      // Closing can report a late write error, so it happens before the rename, while the old file
      // is still intact.
      file.close();
    } catch (...) {
      file.close();
      ::unlink(native(temp).constData());
      throw;
    }
  }
  try {
    renameFile(temp, path);
  } catch (...) {
    ::unlink(native(temp).constData());
    throw;
  }
}

std::optional<QByteArray> readSmallFile(const QString &path, qint64 maxBytes) {
  const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  QByteArray out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, n);
    // Checked after each chunk, so a file of exactly maxBytes is returned and memory stays bounded
    // for a huge one.
    if (out.size() > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

void removeTree(const QString &path) {
  const QByteArray p = native(path);
  struct stat st {};
  if (::lstat(p.constData(), &st) != 0) {
    if (errno == ENOENT) return;
    fail("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    removeFile(path);
    return;
  }
  DIR *dir = ::opendir(p.constData());
  if (dir == nullptr) fail("opendir", path, errno);
  // All names are collected and the folder closed before recursing, so deep trees do not pile up
  // open descriptors and deletions do not disturb the listing.
  QStringList names;
  while (dirent *entry = ::readdir(dir)) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.append(QFile::decodeName(name));
  }
  ::closedir(dir);
  for (const QString &name : names) removeTree(path + u'/' + name);
  if (::rmdir(p.constData()) != 0 && errno != ENOENT) fail("rmdir", path, errno);
}

WriteFile::~WriteFile() {
  if (fd_ >= 0) ::close(fd_);
}

void WriteFile::open(const QString &path, bool append) {
  close();
  path_ = path;
  // The mode 0600 applies only when the file is created; an existing one keeps its own.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  fd_ = ::open(native(path).constData(), flags, 0600);
  if (fd_ < 0) fail("open", path, errno);
}

void WriteFile::write(const char *data, qint64 size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, static_cast<size_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path_, errno);
    }
    // write may take only part: if 4 of 10 bytes go out, the loop continues with the remaining 6.
    data += n;
    size -= n;
  }
}

void WriteFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Forgotten before closing, so neither a second close() nor the destructor can close a reused
  // descriptor number after an error.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) fail("close", path_, errno);
}

}  // namespace quillon::updatefs
