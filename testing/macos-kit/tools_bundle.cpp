// Stand-ins that read app bundles: PlistBuddy, codesign, lipo and open.
#include "tools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Answers questions about app bundles from data stored with them, not from real signatures or
// Mach-O headers. PlistBuddy parses the plist it is given and walks to one entry; codesign and
// lipo find the bundle around a path and build their text from its fixture. For codesign, targetOf
// does that lookup once and the small helpers work from its result. open is the one that starts
// something: it launches the bundle's executable detached from the caller and reports whether the
// exec worked.
extern char **environ;

namespace macoskit {

// ---- PlistBuddy -c "Print[ :Key[:Sub]]" file ----

static void printPlistValue(const ordered_json &v, int depth, std::string &text) {
  // Containers close at their own indent and their entries sit four blanks deeper. {"A": {"B": 1}}
  // prints "Dict {", "    A = Dict {", "        B = 1", "    }" and "}". The caller has already
  // written the indent and key before a value, so a value never indents its own first line.
  std::string ind(4 * depth, ' ');
  if (v.is_object()) {
    text += "Dict {\n";
    for (auto it = v.begin(); it != v.end(); ++it) {
      text += ind + "    " + it.key() + " = ";
      printPlistValue(it.value(), depth + 1, text);
    }
    text += ind + "}\n";
  } else if (v.is_array()) {
    text += "Array {\n";
    for (const auto &e : v) {
      text += ind + "    ";
      printPlistValue(e, depth + 1, text);
    }
    text += ind + "}\n";
  } else if (v.is_boolean()) {
    text += v.get<bool>() ? "true\n" : "false\n";
  } else if (v.is_number_integer()) {
    text += std::to_string(v.get<long long>()) + "\n";
  } else if (v.is_number()) {
    text += v.dump() + "\n";
  } else {
    text += v.get<std::string>() + "\n";
  }
}

int plistBuddy(const Args &args) {
  if (args.size() != 3 || args[0] != "-c") {
    err("Usage: PlistBuddy [-cxh] <file.plist>\n");
    return 1;
  }
  const std::string &cmd = args[1], &file = args[2];
  auto text = readFile(file);
  // A missing file is not an error by itself: the notice goes to stdout and the command runs on an
  // empty dictionary. A bare Print then succeeds with an empty Dict, while Print with a key fails
  // below.
  if (!text) {
    out("File Doesn't Exist, Will Create: " + file + "\n");
  }
  // Accepts "Print" alone or followed by a blank; "Printer" is refused because its sixth character
  // is not a blank.
  if (cmd.rfind("Print", 0) != 0 || (cmd.size() > 5 && cmd[5] != ' ')) {
    err("Unrecognized Command\n");
    return 1;
  }
  std::string entry = cmd.size() > 6 ? cmd.substr(6) : "";
  ordered_json doc = ordered_json::object();
  if (text) {
    try {
      doc = parsePlist(*text);
    } catch (const std::exception &) {
      err("Error Reading File: " + file + "\n");
      return 1;
    }
  }
  ordered_json *v = &doc;
  if (!entry.empty()) {
    if (entry[0] != ':') entry = ":" + entry;
    size_t pos = 1;
    // Walks one key per round. For ":A:B" the first round takes A and moves pos from 1 to 3, the
    // second takes B and stops. An empty last key ends the walk, so ":" prints the whole document
    // and ":A:" prints A. Only dictionaries are entered, so an array index counts as a missing
    // entry.
    while (pos <= entry.size()) {
      size_t next = entry.find(':', pos);
      std::string key = entry.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      if (key.empty() && next == std::string::npos) break;
      if (!v->is_object() || !v->contains(key)) {
        err("Print: Entry, \"" + entry + "\", Does Not Exist\n");
        return 1;
      }
      // Safe to index only after the contains check, since operator[] on a mutable object would
      // insert a missing key.
      v = &(*v)[key];
      if (next == std::string::npos) break;
      pos = next + 1;
    }
  }
  std::string printed;
  printPlistValue(*v, 0, printed);
  out(printed);
  return 0;
}

// ---- codesign ----

namespace {

// An empty bundle means the path lies in no bundle directory; fixture is then null and must not be
// queried.
struct Target {
  std::string path;     // as given
  std::string bundle;   // the bundle it belongs to, or empty
  bool isBundle = false;
  json fixture;
};

Target targetOf(const std::string &path) {
  Target t;
  t.path = path;
  if (auto b = bundleOf(path)) {
    struct stat st {};
    if (::stat(b->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      t.bundle = *b;
      std::string p = path;
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      // True for the bundle folder itself, also when given with trailing slashes, and false for a
      // file inside it.
      t.isBundle = p == *b;
      t.fixture = bundleFixture(*b);
    }
  }
  return t;
}

std::string signatureOf(const Target &t) {
  // Must come before the fixture lookup, because value() throws on a null json. codesign stops at
  // "unsigned", so its later fixture reads always have a bundle behind them.
  if (t.bundle.empty()) return "unsigned";
  return t.fixture.value("signature", "unsigned");
}

std::string archList(const json &fixture) {
  std::string list;
  for (const auto &a : fixture.value("archs", json::array())) list += (list.empty() ? "" : " ") + a.get<std::string>();
  return list;
}

std::string executableOf(const Target &t) {
  if (!t.isBundle) return t.path;
  return t.bundle + "/Contents/MacOS/" + bundleKey(t.bundle, "CFBundleExecutable").value_or("");
}

}  // namespace

int codesign(const Args &args) {
  bool display = false, verify = false;
  int verbose = 0, vs = 0;  // "-v" verifies, unless -d displays: then each v is more detail
  std::optional<std::string> extract;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // The numeric offsets skip the option's name and its "=": "--verbose=4" sets level 4, while a
    // bare "--verbose" adds one to the level so far.
    if (a == "--display") display = true;
    else if (a == "--verify") verify = true;
    else if (a == "--deep" || a == "--strict") continue;
    else if (a.rfind("--verbose", 0) == 0) verbose = a.size() > 10 ? std::stoi(a.substr(10)) : verbose + 1;
    else if (a.rfind("--extract-certificates", 0) == 0) extract = a.size() > 23 ? a.substr(23) : "codesign";
    else if (a == "--architecture" || a == "-a") ++i;  // every slice carries the same signature here
    else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // Short options may be bundled, so "-dvvv" displays with three levels of detail.
      for (char c : a.substr(1)) {
        if (c == 'd') display = true;
        else if (c == 'v') ++vs;
        else {
          err(std::string("codesign: invalid option -- ") + c + "\n");
          return 2;
        }
      }
    } else if (a.rfind("--", 0) == 0) {
      err("codesign: unrecognized option `" + a + "'\n");
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  // Display wins over verify. Otherwise the first short v only asks for verification unless
  // --verify already did: "-v" gives level 0, "-vv" level 1 and "--verify -vv" level 2.
  if (display) {
    verify = false;
    verbose += vs;
  } else if (vs > 0) {
    verbose += verify ? vs : vs - 1;
    verify = true;
  }
  if ((!display && !verify) || paths.size() != 1) {
    err("Usage: codesign -s identity [-fv*] [-o flags] [-r reqs] [-i ident] path ... # sign\n"
        "       codesign -v [-R=<req string>|-R <req file path>] [-v*] path|[+]pid ... # verify\n"
        "       codesign -d [options] path ... # display contents\n");
    return 2;
  }
  Target t = targetOf(paths[0]);
  struct stat st {};
  if (::stat(t.path.c_str(), &st) != 0) {
    err(t.path + ": No such file or directory\n");
    return 1;
  }
  std::string sig = signatureOf(t);
  if (sig == "unsigned") {
    err(t.path + ": code object is not signed at all\n");
    return 1;
  }

  if (verify) {
    // Only verification fails for an "invalid" signature; display still prints its details as for
    // a certificate signature.
    if (sig == "invalid") {
      err(t.path + ": " + t.fixture.value("verify_error", "a sealed resource is missing or invalid") + "\n");
      err("file modified: " + t.bundle + "/Contents/Info.plist\n");
      return 1;
    }
    if (verbose > 0) {
      err(t.path + ": valid on disk\n");
      err(t.path + ": satisfies its Designated Requirement\n");
    }
    return 0;
  }

  // Display: everything on stderr, as codesign does.
  std::string text = "Executable=" + executableOf(t) + "\n";
  if (verbose > 0) {
    text += "Identifier=" + bundleKey(t.bundle, "CFBundleIdentifier").value_or("") + "\n";
    std::string archs = archList(t.fixture);
    std::string format;
    // A "format" in the fixture overrides the derived text. Otherwise two architectures on the
    // bundle give "app bundle with Mach-O universal (x86_64 arm64)", and a single one gives
    // "thin". With neither, the line is left out.
    if (t.fixture.contains("format")) {
      format = t.fixture["format"].get<std::string>();
    } else if (!archs.empty()) {
      format = std::string(t.isBundle ? "app bundle with " : "") + "Mach-O " +
               (archs.find(' ') == std::string::npos ? "thin" : "universal") + " (" + archs + ")";
    }
    if (!format.empty()) text += "Format=" + format + "\n";
    bool adhoc = sig == "adhoc";
    text += std::string("CodeDirectory v=20500 size=1240 flags=") + (adhoc ? "0x2(adhoc)" : "0x10000(runtime)") +
            " hashes=27+7 location=embedded\n";
    if (verbose >= 4) text += "Hash type=sha256 size=32\n";
    if (adhoc) {
      text += "Signature=adhoc\n";
    } else {
      text += "Signature size=8979\n";
      // The authority chain needs level 2, so "-dv" omits it and "-dvv" shows it.
      if (verbose >= 2) {
        text += "Authority=" + t.fixture.value("authority", "Developer ID Application: Kit Test (KITTEST123)") + "\n";
        text += "Authority=Developer ID Certification Authority\n";
        text += "Authority=Apple Root CA\n";
      }
      text += "Timestamp=1 Jun 2024 at 10:00:00\n";
    }
    text += "Info.plist entries=22\n";
    text += "TeamIdentifier=" + (adhoc ? std::string("not set") : t.fixture.value("team", "KITTEST123")) + "\n";
    text += "Runtime Version=14.5.0\n";
    text += "Sealed Resources version=2 rules=13 files=4\n";
    text += "Internal requirements count=1 size=212\n";
  }
  err(text);

  // An ad hoc signature has no certificates: nothing is written and the call still succeeds.
  // Otherwise the prefix gets a digit, leaf first, so "/tmp/c" yields /tmp/c0, /tmp/c1 and
  // /tmp/c2. Only the leaf can differ between bundles.
  if (extract && sig != "adhoc") {
    const std::string leaf = t.fixture.value("leaf", "kit leaf certificate");
    const std::string certs[] = {leaf, "kit intermediate: Developer ID Certification Authority",
                                 "kit root: Apple Root CA"};
    for (int i = 0; i < 3; ++i) {
      std::string p = *extract + std::to_string(i);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, certs[i].data(), certs[i].size()) < 0) {
        err("codesign: " + p + ": " + std::strerror(errno) + "\n");
        if (fd >= 0) ::close(fd);
        return 1;
      }
      ::close(fd);
    }
  }
  return 0;
}

// ---- lipo -archs file ----

int lipo(const Args &args) {
  if (args.size() != 2 || args[0] != "-archs") {
    err("lipo: only -archs <file> is emulated by the kit\n");
    return 1;
  }
  const std::string &file = args[1];
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    err("fatal error: lipo: can't open input file: " + file + " (No such file or directory)\n");
    return 1;
  }
  // The file's own bytes are never examined. A path outside a bundle, or a fixture without
  // architectures, ends in the error below.
  std::string archs;
  if (auto b = bundleOf(file)) archs = archList(bundleFixture(*b));
  if (archs.empty()) {
    err("fatal error: lipo: can't figure out the architecture type of: " + file + "\n");
    return 1;
  }
  out(archs + "\n");
  return 0;
}

// ---- open <bundle> ----

int open(const Args &args, const State &) {
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    err("open: the kit emulates only \"open <path of an .app>\"\n");
    return 1;
  }
  std::string path = args[0];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err("The file " + path + " does not exist.\n");
    return 1;
  }
  auto exeName = bundleKey(path, "CFBundleExecutable");
  std::string exe = path + "/Contents/MacOS/" + exeName.value_or("");
  // An empty name would leave the MacOS folder itself, which passes the X_OK test, and a slash
  // could lead out of that folder; both are refused.
  if (!exeName || exeName->empty() || exeName->find('/') != std::string::npos || ::access(exe.c_str(), X_OK) != 0) {
    err("The application " + path + " cannot be opened because its executable is missing.\n");
    return 1;
  }

  // Launched as launchd would: a new session, default signal handling, no inherited output.
  int report[2];
  // Carries the exec result. Both ends close on exec, so a successful launch gives the reader end
  // of file, and a failed one gives it errno.
  if (::pipe2(report, O_CLOEXEC) != 0) return 1;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t mid = ::fork();
  if (mid < 0) return 1;
  if (mid == 0) {
    ::close(report[0]);
    ::setsid();
    // The second fork lets the middle process exit at once, so the app is no child of this tool
    // and need not be waited for.
    pid_t app = ::fork();
    if (app != 0) _exit(app < 0 ? 1 : 0);
    // Ignored signals and the signal mask survive exec, so an app started from a caller that
    // ignores TERM would ignore it too without this reset.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir("/") != 0) _exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    char *argv[] = {exe.data(), nullptr};
    ::execve(exe.c_str(), argv, environ);
    // Saved first, because the write may change errno.
    int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    _exit(127);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(mid, &status, 0);
  int e = 0;
  // Blocks until the app has executed or failed, so open does not return before the outcome is
  // known. This relies on the parent's write end being closed above.
  ssize_t n = ::read(report[0], &e, sizeof e);
  ::close(report[0]);
  // Any bytes read are the errno of the failed exec, so a missing file shows error=2. A failure of
  // the middle process sends no bytes and shows error=-1.
  if (n > 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    err("The application " + path +
        " cannot be opened for an unexpected reason, error=" + std::to_string(n > 0 ? e : -1) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace macoskit
