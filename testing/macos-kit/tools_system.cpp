// Stand-ins that describe the system: sw_vers, sysctl, uname, xcode-select, ps (with macOS's
// comm), and osascript's administrator prompt.
#include "tools.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace macoskit {

int swVers(const Args &args, const State &st) {
  Settings s = st.settings();
  std::string version = s.productVersion;
  // A process that asks in compatibility mode sees Big Sur and later as 10.16.
  const char *compat = std::getenv("SYSTEM_VERSION_COMPAT");
  // Here atoi reads the number before the first dot: "14.5" gives 14 and is replaced, while
  // "10.15.7" gives 10 and stays.
  if (compat && std::string(compat) == "1" && std::atoi(version.c_str()) >= 11) version = "10.16";
  if (args.empty()) {
    out("ProductName:\t\tmacOS\nProductVersion:\t\t" + version + "\nBuildVersion:\t\t" + s.buildVersion + "\n");
    return 0;
  }
  if (args.size() == 1 && args[0] == "-productVersion") out(version + "\n");
  else if (args.size() == 1 && args[0] == "-buildVersion") out(s.buildVersion + "\n");
  else if (args.size() == 1 && args[0] == "-productName") out("macOS\n");
  else {
    err("usage: sw_vers [-productName|-productVersion|-productVersionExtra|-buildVersion]\n");
    return 1;
  }
  return 0;
}

int sysctl(const Args &args, const State &st) {
  bool valueOnly = false;
  std::vector<std::string> names;
  // The -n may stand anywhere among the names. Any other option is taken for a name and reported
  // as an unknown oid.
  for (const auto &a : args) {
    if (a == "-n") valueOnly = true;
    else names.push_back(a);
  }
  if (names.empty()) {
    err("usage: sysctl [-bdehiNnoqx] name[=value] ...\n");
    return 1;
  }
  Settings s = st.settings();
  int rc = 0;
  for (const auto &n : names) {
    std::optional<std::string> v;
    // An unset value leaves v empty and is reported as an unknown oid, which differs from a set
    // value of 0 that is printed.
    if (n == "hw.optional.arm64" && s.hwOptionalArm64) v = std::to_string(*s.hwOptionalArm64);
    else if (n == "hw.machine") v = s.unameM;
    else if (n == "kern.osproductversion") v = s.productVersion;
    else if (n == "kern.ostype") v = "Darwin";
    if (!v) {
      err("sysctl: unknown oid '" + n + "'\n");
      rc = 1;
      // The remaining names are still answered, but the exit status stays 1.
      continue;
    }
    out((valueOnly ? "" : n + ": ") + *v + "\n");
  }
  return rc;
}

int uname(const Args &args, const State &st) {
  Settings s = st.settings();
  // The release number stands in both the -r and the -a answer, so the two must be changed
  // together.
  if (args.empty() || (args.size() == 1 && args[0] == "-s")) out("Darwin\n");
  else if (args.size() == 1 && args[0] == "-m") out(s.unameM + "\n");
  else if (args.size() == 1 && args[0] == "-r") out("23.5.0\n");
  else if (args.size() == 1 && args[0] == "-a")
    out("Darwin kit-mac.local 23.5.0 Darwin Kernel Version 23.5.0 " + s.unameM + "\n");
  else {
    err("usage: uname [-amnoprsv]\n");
    return 1;
  }
  return 0;
}

int xcodeSelect(const Args &args, const State &st) {
  if (args.size() != 1 || (args[0] != "-p" && args[0] != "--print-path")) {
    err("xcode-select: the kit emulates only -p\n");
    return 1;
  }
  Settings s = st.settings();
  // No configured folder means that no developer tools are selected. This gives status 2, where a
  // wrong call gives 1.
  if (!s.xcodeDir) {
    err("xcode-select: error: unable to get active developer directory, use `sudo xcode-select --switch "
        "path/to/Xcode.app` to set one (or see `man xcode-select`)\n");
    return 2;
  }
  out(*s.xcodeDir + "\n");
  return 0;
}

// ---- ps ----

// macOS's comm is the executable path a process was started with; zombies never match it.
static int listComm() {
  std::vector<int> pids;
  if (DIR *d = ::opendir("/proc")) {
    while (auto *e = ::readdir(d)) {
      std::string n = e->d_name;
      // Process folders have all-digit names; entries such as "self" or "meminfo" are passed over.
      if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit)) pids.push_back(std::stoi(n));
    }
    ::closedir(d);
  } else {
    err("ps: cannot read the process table\n");
    return 1;
  }
  // The order of readdir is unspecified, so sorting makes the listing repeatable.
  std::sort(pids.begin(), pids.end());
  for (int pid : pids) {
    std::string base = "/proc/" + std::to_string(pid);
    auto stat = readFile(base + "/stat");
    auto cmdline = readFile(base + "/cmdline");
    // A process may end between the scan and these reads, and kernel threads have an empty command
    // line. Both are skipped without an error.
    if (!stat || !cmdline || cmdline->empty()) continue;
    // The state letter follows the name in parentheses, and the name may itself hold a parenthesis
    // or a space. In "42 (a) b) S 1" the last ")" is at 8, so the state is at 10.
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X') continue;
    // Arguments are separated by zero bytes, so the text up to the first one is what the process
    // was started as.
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    char line[32];
    std::snprintf(line, sizeof line, "%5d ", pid);
    out(line + argv0 + "\n");
  }
  return 0;
}

int ps(const Args &args) {
  bool all = false, others = false, comm = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "-o" && i + 1 < args.size()) {
      // The format must match exactly and follow an -o of its own: "-ax -o pid=,comm=" gets the
      // /proc listing, while "-axo pid=,comm=" goes to the real ps.
      comm = args[++i] == "pid=,comm=";
    } else if (a.size() > 1 && a[0] == '-') {
      if (a.find('a') != std::string::npos) all = true;
      if (a.find('x') != std::string::npos) others = true;
    }
  }
  if (all && others && comm) return listComm();
  // Every other form behaves alike on both systems: procps answers it.
  return execReal("/usr/bin/ps", args);
}

// ---- osascript: the administrator prompt ----

static std::string quotedForm(const std::string &s) {
  // Inside single quotes the shell treats everything but the quote itself literally. A quote
  // closes the text, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

static std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int osascript(const Args &args, const State &st) {
  std::string script;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "-e" && i + 1 < args.size()) {
      // Several -e options form one script, a line for each.
      script += (script.empty() ? "" : "\n") + args[++i];
    } else if (args[i] == "--") {
      // Steps past the separator, so that items starts with the prompt.
      ++i;
      break;
    } else if (!args[i].empty() && args[i][0] == '-') {
      err("osascript: the kit emulates only -e\n");
      return 1;
    } else {
      break;
    }
  }
  Args items(args.begin() + static_cast<long>(i), args.end());
  // Only the handler the swap script uses is emulated: item 1 is the prompt, the others are
  // joined in their quoted forms and run as root.
  for (const char *part : {"on run argv", "quoted form of", "do shell script", "with prompt (item 1 of argv)",
                           "with administrator privileges"}) {
    // Two items are the minimum: the prompt and one word of the command.
    if (script.find(part) == std::string::npos || items.size() < 2) {
      err("osascript: the kit emulates only the swap script's administrator handler\n");
      return 1;
    }
  }
  std::string where = "0:" + std::to_string(script.size()) + ": execution error: ";
  // Tested before the root check, so a cancelled dialog can be played without root rights.
  if (st.settings().adminDialog == "cancel") {
    err(where + "User canceled. (-128)\n");
    return 1;
  }
  if (::geteuid() != 0) {
    err(where + "The kit cannot give a test that is not root administrator rights. (-60005)\n");
    return 1;
  }
  std::string command;
  // Starts at 1 to leave out the prompt. The items "Prompt", "/bin/mv" and "a b" give '/bin/mv' 'a
  // b', so a space within an item does not split it.
  for (size_t k = 1; k < items.size(); ++k) command += (command.empty() ? "" : " ") + quotedForm(items[k]);
  std::string so, se;
  int rc = runProgram("/bin/sh", {"-c", command}, &so, &se);
  if (rc != 0) {
    // The error text is preferred, with normal output as the fallback. The command's own status
    // appears in the parentheses, while this tool returns 1.
    std::string msg = trimmed(se.empty() ? so : se);
    err(where + msg + " (" + std::to_string(rc) + ")\n");
    return 1;
  }
  // do shell script hands back its output with carriage returns for line ends.
  std::string result = trimmed(so);
  // Trailing line ends are trimmed first, so "a\nb\n" becomes "a\rb" and gets a single newline
  // when printed.
  std::replace(result.begin(), result.end(), '\n', '\r');
  if (!result.empty()) out(result + "\n");
  return 0;
}

}  // namespace macoskit
