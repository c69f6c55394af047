// Stand-ins for file tools whose macOS form differs from Linux's (stat -f, find -xattrname,
// xattr), and mv and chown, which only add the kit's failure injection to the real tools.
#include "tools.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace macoskit {

namespace fs = std::filesystem;

// BSD's -h (a target that links to a folder is replaced, never moved into) is GNU's -T.
int mv(const Args &args) {
  Args real;
  // Translation stops at the first operand or at "--", so "-h a b" becomes "-T a b", while in "--
  // -h b" the -h is a file name and stays as it is.
  bool options = true;
  for (const auto &a : args) {
    if (options && (a.empty() || a[0] != '-' || a == "--")) options = false;
    real.push_back(options && a == "-h" ? "-T" : a);
  }
  return execReal("/bin/mv", real);
}

int chown(const Args &args) { return execReal("/bin/chown", args); }

// ---- stat -f format [-L] path... (BSD) ----

int stat(const Args &args) {
  // Optional tells a missing -f from an empty format, which is accepted and prints a blank line
  // for a file. A final -f without a value ends up among the paths.
  std::optional<std::string> format;
  bool follow = false;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f" && i + 1 < args.size()) format = args[++i];
    else if (args[i] == "-L") follow = true;
    else paths.push_back(args[i]);
  }
  if (!format || paths.empty()) {
    err("stat: the kit emulates only \"stat [-L] -f <format> <file>...\"\n");
    return 1;
  }
  int rc = 0;
  for (const auto &p : paths) {
    struct ::stat sb {};
    // The global qualifier is needed on the call, since this namespace has a function named stat
    // that would hide the system call. Without -L a symlink describes itself.
    if ((follow ? ::stat(p.c_str(), &sb) : ::lstat(p.c_str(), &sb)) != 0) {
      err("stat: " + p + ": stat: " + std::strerror(errno) + "\n");
      rc = 1;
      // One unreadable path does not stop the others; it leaves the exit status at 1.
      continue;
    }
    std::string line;
    const std::string &f = *format;
    for (size_t i = 0; i < f.size(); ++i) {
      // Ordinary characters and a lone "%" at the very end are copied as they are. For "%Su:%z"
      // the loop takes "%Su" as the owner's name, copies the colon and then takes "%z" as the
      // size, giving for example "root:120".
      if (f[i] != '%' || i + 1 == f.size()) {
        line += f[i];
        continue;
      }
      char c = f[++i];
      if (c == 'S' && i + 1 < f.size()) {
        char d = f[++i];
        if (d == 'u') {
          struct passwd *pw = ::getpwuid(sb.st_uid);
          // An id without an account entry is printed as its number.
          line += pw ? pw->pw_name : std::to_string(sb.st_uid);
        } else if (d == 'g') {
          struct group *gr = ::getgrgid(sb.st_gid);
          line += gr ? gr->gr_name : std::to_string(sb.st_gid);
        } else {
          err(std::string("stat: the kit does not know %S") + d + "\n");
          // An unknown format letter ends the whole run, unlike a missing file. Lines for earlier
          // paths may already have been written.
          return 1;
        }
        continue;
      }
      switch (c) {
        case 'u': line += std::to_string(sb.st_uid); break;
        case 'g': line += std::to_string(sb.st_gid); break;
        case 'z': line += std::to_string(sb.st_size); break;
        case 'm': line += std::to_string(sb.st_mtime); break;
        case 'N': line += p; break;
        case 'p': {
          char buf[16];
          // The full mode is printed, file type included: a regular file with mode 0644 gives
          // 100644.
          std::snprintf(buf, sizeof buf, "%o", sb.st_mode);
          line += buf;
          break;
        }
        case '%': line += '%'; break;
        default: err(std::string("stat: the kit does not know %") + c + "\n"); return 1;
      }
    }
    out(line + "\n");
  }
  return rc;
}

// ---- find, with BSD's -xattrname ----

int hasXattr(const Args &args) {
  // Serves as the -exec test that find builds below: status 0 means the attribute is there, and
  // any other status makes the test false for find.
  if (args.size() != 2) return 2;
  // A null buffer of size 0 asks for the length alone. An attribute with an empty value returns 0
  // and so counts as present; a negative result covers any failure.
  ssize_t n = ::lgetxattr(args[1].c_str(), linuxXattrName(args[0]).c_str(), nullptr, 0);
  return n >= 0 ? 0 : 1;
}

int find(const Args &args) {
  Args real;
  // The path of the running binary, so that find can start this same program for its attribute
  // test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-xattrname") {
      if (i + 1 >= args.size()) {
        err("find: -xattrname: requires additional arguments\n");
        return 1;
      }
      // GNU find has no -xattrname: each file is asked through an -exec test.
      real.insert(real.end(), {"-exec", self, "--has-xattr", args[i + 1], "{}", ";"});
      ++i;
    } else {
      real.push_back(args[i]);
    }
  }
  return execReal("/usr/bin/find", real);
}

// ---- xattr [-r] -d|-p|-w|-c|-l name [value] path... ----

static bool isMissing(int e) { return e == ENODATA || e == ENOTSUP || e == EPERM; }

int xattr(const Args &args) {
  bool recursive = false;
  char op = 'l';
  std::vector<std::string> rest;
  for (const auto &a : args) {
    // Options end at the first operand, so later words may begin with a dash. Letters can be
    // combined, as in "-dr", and the last operation letter wins; s, v and x are accepted without
    // effect.
    if (a.size() > 1 && a[0] == '-' && rest.empty()) {
      for (char c : a.substr(1)) {
        if (c == 'r') recursive = true;
        else if (c == 'd' || c == 'p' || c == 'w' || c == 'c' || c == 'l') op = c;
        else if (c == 's' || c == 'v' || c == 'x') continue;
        else {
          err(std::string("xattr: illegal option -- ") + c + "\n");
          return 2;
        }
      }
    } else {
      rest.push_back(a);
    }
  }
  // Counts the operands that stand before the files. For -w these are the name and the value, so
  // three operands leave one file, while two fail the check below because no file remains.
  size_t names = (op == 'd' || op == 'p') ? 1 : op == 'w' ? 2 : 0;
  if (rest.size() <= names) {
    err("usage: xattr [-l] [-r] [-s] [-v] [-x] file [file ...]\n");
    return 2;
  }
  std::string name = names ? rest[0] : "", value = op == 'w' ? rest[1] : "";
  std::vector<std::string> files(rest.begin() + static_cast<long>(names), rest.end());
  std::vector<std::string> all;
  for (const auto &f : files) {
    all.push_back(f);
    std::error_code ec;
    struct ::stat sb {};
    // The lstat keeps a symlink to a folder from being walked. The whole list is gathered before
    // any attribute changes, with a folder ahead of its content.
    if (recursive && ::lstat(f.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
      for (auto it = fs::recursive_directory_iterator(f, ec); it != fs::recursive_directory_iterator();
           it.increment(ec))
        all.push_back(it->path().string());
  }
  int rc = 0;
  for (const auto &f : all) {
    struct ::stat sb {};
    if (::lstat(f.c_str(), &sb) != 0) {
      err("xattr: No such file: " + f + "\n");
      rc = 1;
      continue;
    }
    std::string lname = linuxXattrName(name);
    if (op == 'd') {
      // In a recursive delete, files that lack the attribute are expected and pass silently, as do
      // those that cannot carry it, such as symlinks. Without -r the same condition is an error.
      if (::lremovexattr(f.c_str(), lname.c_str()) != 0 && !(recursive && isMissing(errno))) {
        err("xattr: " + f + ": No such xattr: " + name + "\n");
        rc = 1;
      }
    } else if (op == 'w') {
      if (::lsetxattr(f.c_str(), lname.c_str(), value.data(), value.size(), 0) != 0) {
        err("xattr: " + f + ": " + std::strerror(errno) + "\n");
        rc = 1;
      }
    } else if (op == 'p') {
      char buf[4096];
      ssize_t n = ::lgetxattr(f.c_str(), lname.c_str(), buf, sizeof buf);
      if (n < 0) {
        err("xattr: " + f + ": No such xattr: " + name + "\n");
        rc = 1;
      } else {
        out(std::string(buf, static_cast<size_t>(n)) + "\n");
      }
    } else {
      char list[8192];
      ssize_t n = ::llistxattr(f.c_str(), list, sizeof list);
      // The list holds names that each end in a zero byte, so a step is the name's length plus
      // one: "user.a" and "user.b" fill 14 bytes and start at 0 and 7. A negative count from a
      // failed call skips the loop.
      for (ssize_t i = 0; i > -1 && i < n; i += static_cast<ssize_t>(std::strlen(list + i)) + 1) {
        std::string attr = list + i;
        // Attributes outside the user namespace are neither shown nor cleared. The five characters
        // of this prefix are cut again when a name is printed.
        if (attr.rfind("user.", 0) != 0) continue;
        // Removal is possible during the walk because list is a snapshot, whose offsets do not
        // move.
        if (op == 'c') ::lremovexattr(f.c_str(), attr.c_str());
        else out((all.size() > 1 ? f + ": " : "") + attr.substr(5) + "\n");
      }
    }
  }
  return rc;
}

}  // namespace macoskit
