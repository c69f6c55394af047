// File operations of the update that keep the OS error code, so a full disk
// can be told from other trouble.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace quillon::updatefs {

// A failed file-system call: what was done, on which path, and errno.
class FsError : public std::runtime_error {
 public:
  FsError(const QString &op, const QString &path, int code);
  int code() const { return code_; }
  const QString &op() const { return op_; }

 private:
  QString op_;
  int code_;
};

// The errno values that mean "no room left" on this family of systems.
bool isDiskFullCode(int code);

// Creates the folder and its parents (mode 0700 for new ones unless given).
void makePath(const QString &dir, unsigned mode = 0700);
// Size of a regular file, nothing when there is no file (a link is followed).
std::optional<qint64> fileSize(const QString &path);
bool exists(const QString &path);
// Deletes a file or a link; a missing file is fine.
void removeFile(const QString &path);
void renameFile(const QString &from, const QString &to);
// Writes a small file whole through a temporary file and a rename.
void writeFileAtomic(const QString &path, const QByteArray &content);
// Reads a small file; nothing when it is missing, unreadable or larger than maxBytes.
std::optional<QByteArray> readSmallFile(const QString &path, qint64 maxBytes = 4096);
// Deletes a folder with its content, never following links (a link is
// removed itself). A missing path is fine. Throws the first error.
void removeTree(const QString &path);

// An open file written with write(2), closed on destruction.
class WriteFile {
 public:
  WriteFile() = default;
  ~WriteFile();
  WriteFile(const WriteFile &) = delete;
  WriteFile &operator=(const WriteFile &) = delete;

  // append: keep the content and write at its end; else start from empty.
  void open(const QString &path, bool append);
  void write(const char *data, qint64 size);
  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  QString path_;
  int fd_ = -1;
};

}  // namespace quillon::updatefs
