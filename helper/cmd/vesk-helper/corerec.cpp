/*
 * Stores the launched kernel's identity as one line of JSON and reads it back with suspicion: the
 * file's type, owner, permissions, size and field types must pass before a record is returned.
 * Removal goes through the same loader when a pid is given.
 */
#include "cmd/vesk-helper/corerec.h"

#include "base/files.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

namespace vesk {

namespace {

constexpr size_t kMaxRecordBytes = 4096;

}  // namespace

std::string SaveCoreRecord(const std::string &path, const CoreRecord &rec) {
  const nlohmann::ordered_json j = {{"pid", rec.pid}, {"start", rec.start}, {"exe", rec.exe}};
  return WriteFileAtomic(path, j.dump() + "\n", 0600);
}

std::optional<CoreRecord> LoadCoreRecord(const std::string &path, std::string *err) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
  // placed there from hanging the open before the type check.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && err) *err = PathError("open", path, errno);
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    if (err) *err = path + " 不是本小助手写的普通文件";
    return std::nullopt;
  }
  // The extra byte tells a full record from an oversized one: a read of 4096 bytes passes, 4097 is
  // refused.
  char buf[kMaxRecordBytes + 1];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) > kMaxRecordBytes) {
    if (err) *err = n < 0 ? PathError("read", path, errno) : path + " 过大";
    return std::nullopt;
  }
  const auto j = nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
  CoreRecord rec;
  // A parse error yields a discarded value instead of an exception, and is_object rejects it here.
  // A negative start is refused too.
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer() || !j.contains("start") ||
      !j["start"].is_number_unsigned() || !j.contains("exe") || !j["exe"].is_string()) {
    if (err) *err = path + " 的内容不是内核进程记录";
    return std::nullopt;
  }
  rec.pid = j["pid"].get<int64_t>();
  rec.start = j["start"].get<uint64_t>();
  rec.exe = j["exe"].get<std::string>();
  return rec;
}

void RemoveCoreRecord(const std::string &path, int64_t pid) {
  // With a pid given, a record that names another process or can't be read stays in place.
  if (pid != 0) {
    std::string err;
    auto rec = LoadCoreRecord(path, &err);
    if (!rec || rec->pid != pid) return;
  }
  ::unlink(path.c_str());
}

}  // namespace vesk
