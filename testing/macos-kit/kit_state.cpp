/*
 * Keeps the files of one state folder and converts XML property lists to JSON and back. A State
 * method that changes settings or faults takes Lock, loads or builds the whole JSON text in memory
 * and puts it in place through writeFileAtomic; journal lines are appended and read under the same
 * lock. The lock does not nest: a second Lock on the folder in the same thread would wait for the
 * first for ever, so settings() and loadFaults(), which run under it, take none. PlistReader and
 * writeValue are the two directions of the property list format.
 */
#include "kit_state.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace macoskit {

// None means the file could not be opened; an empty file gives an empty string, and callers such
// as loadFaults tell the two apart.
std::optional<std::string> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary file sits beside the target, so the rename stays on one file system and readers
// see either the old text or the new one, whole. The pid in its name keeps processes apart;
// threads of one process would share the name, which the State methods prevent by holding Lock.
bool writeFileAtomic(const std::string &path, const std::string &text, unsigned mode) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  // close comes first in the expression so the descriptor is released even when the write fell
  // short.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Files of the state folder are shared by root and by a test's unprivileged user.
static void appendShared(const std::string &path, const std::string &text) {
  // The umask can take bits off the 0666 given at creation, so the mode is set again on the open
  // descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::fchmod(fd, 0666);
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// ---- faults ----

json Fault::toJson() const {
  json j = {{"tool", tool},  {"match", match},      {"stdout", out},
            {"stderr", err}, {"sleep_ms", sleepMs}, {"times", times}};
  // Written only when set, so that a missing key reads back as "no exit status" rather than as
  // status 0.
  if (exit) j["exit"] = *exit;
  if (!holdUntil.empty()) j["hold_until"] = holdUntil;
  return j;
}

// Only "tool" is required and throws when missing. Other missing keys take the defaults of the
// struct, and a null "exit" counts as none.
Fault Fault::fromJson(const json &j) {
  Fault f;
  f.tool = j.at("tool").get<std::string>();
  f.match = j.value("match", std::vector<std::string>{});
  if (j.contains("exit") && !j["exit"].is_null()) f.exit = j["exit"].get<int>();
  f.out = j.value("stdout", "");
  f.err = j.value("stderr", "");
  f.sleepMs = j.value("sleep_ms", 0);
  f.times = j.value("times", -1);
  f.holdUntil = j.value("hold_until", "");
  return f;
}

// Globs and arguments are compared by position. With match {"attach", "*.dmg"} the arguments
// {"attach", "/tmp/a.dmg", "-quiet"} match, as the third is not looked at, while {"attach"} alone
// does not, having fewer arguments than globs.
static bool matches(const Fault &f, const std::string &tool, const std::vector<std::string> &args) {
  if (f.tool != tool || f.match.size() > args.size()) return false;
  for (size_t i = 0; i < f.match.size(); ++i)
    if (::fnmatch(f.match[i].c_str(), args[i].c_str(), 0) != 0) return false;
  return true;
}

// ---- settings ----

json Settings::toJson() const {
  json vols = json::array(), imgs = json::array();
  for (const auto &v : volumes) vols.push_back({{"device", v.device}, {"mount", v.mount}, {"options", v.options}});
  for (const auto &i : images)
    imgs.push_back({{"image", i.imagePath}, {"device", i.device}, {"entity", i.entity}, {"mount", i.mount}});
  // The two optional settings are written as an explicit null when unset. For hw_optional_arm64
  // this matters: fromJson takes a missing key as the default 1 and only null as none.
  return {{"product_version", productVersion},
          {"build_version", buildVersion},
          {"uname_m", unameM},
          {"hw_optional_arm64", hwOptionalArm64 ? json(*hwOptionalArm64) : json()},
          {"xcode_dir", xcodeDir ? json(*xcodeDir) : json()},
          {"admin_dialog", adminDialog},
          {"volumes", vols},
          {"images", imgs},
          {"next_disk", nextDisk}};
}

// Starts from the defaults and overrides only what the JSON holds, so a settings file may list
// just the keys that differ.
Settings Settings::fromJson(const json &j) {
  Settings s;
  s.productVersion = j.value("product_version", s.productVersion);
  s.buildVersion = j.value("build_version", s.buildVersion);
  s.unameM = j.value("uname_m", s.unameM);
  if (j.contains("hw_optional_arm64"))
    s.hwOptionalArm64 = j["hw_optional_arm64"].is_null() ? std::nullopt : std::optional<int>(j["hw_optional_arm64"]);
  // The default is already none, so a missing key and null need no telling apart here.
  if (j.contains("xcode_dir") && !j["xcode_dir"].is_null()) s.xcodeDir = j["xcode_dir"].get<std::string>();
  s.adminDialog = j.value("admin_dialog", s.adminDialog);
  if (j.contains("volumes")) {
    // The default list holds the root volume, which must go before the listed ones are added. An
    // empty array therefore means no volumes, while a missing key keeps the root volume.
    s.volumes.clear();
    for (const auto &v : j["volumes"]) s.volumes.push_back({v.at("device"), v.at("mount"), v.value("options", "")});
  }
  // Images start out empty, so there is nothing to clear first.
  for (const auto &i : j.value("images", json::array()))
    s.images.push_back({i.value("image", ""), i.at("device"), i.value("entity", ""), i.value("mount", "")});
  s.nextDisk = j.value("next_disk", s.nextDisk);
  return s;
}

// ---- the state folder ----

State::State(std::string dir) : dir_(std::move(dir)) {}

State State::fromEnv() {
  const char *d = std::getenv("MACOS_KIT_STATE");
  struct stat st {};
  // The null test has to come first, as the later ones read the string. A relative path is refused
  // because it would name different folders for tools with different working directories.
  if (!d || d[0] != '/' || ::stat(d, &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("MACOS_KIT_STATE must name the kit's state folder (an absolute path)");
  return State(d);
}

// Waits until the current holder lets go. The lock file is opened to all users since root and an
// unprivileged user both have to open it for writing.
Lock::Lock(const std::string &dir) {
  std::string p = dir + "/.lock";
  fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    ::fchmod(fd_, 0666);
    ::flock(fd_, LOCK_EX);
  }
}

// Closing the descriptor drops the flock. O_CLOEXEC keeps a program started meanwhile from
// inheriting the descriptor and holding the lock on.
Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads without the lock, relying on the rename in writeFileAtomic for a complete text. Without a
// file the defaults apply; text that is not JSON throws.
Settings State::settings() const {
  auto text = readFile(path("settings.json"));
  if (!text) return Settings{};
  return Settings::fromJson(json::parse(*text));
}

void State::saveSettings(const Settings &s) const {
  Lock lock(dir_);
  writeFileAtomic(path("settings.json"), s.toJson().dump(2) + "\n", 0666);
}

// fn runs with the lock held, so it must not call a State method that locks. If it throws, the
// file stays as it was and the lock is released.
void State::updateSettings(const std::function<void(Settings &)> &fn) const {
  Lock lock(dir_);
  Settings s = settings();
  fn(s);
  writeFileAtomic(path("settings.json"), s.toJson().dump(2) + "\n", 0666);
}

// The caller holds the lock through its whole read and write. A missing or empty file counts as no
// faults.
static json loadFaults(const State &st) {
  auto text = readFile(st.path("faults.json"));
  if (!text || text->empty()) return json::array();
  return json::parse(*text);
}

void State::addFault(const Fault &f) const {
  Lock lock(dir_);
  json all = loadFaults(*this);
  // Order matters: takeFault uses the first fault that matches, so an earlier one hides a later
  // one until it is used up.
  all.push_back(f.toJson());
  writeFileAtomic(path("faults.json"), all.dump(2) + "\n", 0666);
}

void State::clearFaults() const {
  Lock lock(dir_);
  ::unlink(path("faults.json").c_str());
}

// Finds the fault for one call and uses up one of its times in the same locked step, so two tools
// running at once cannot both take the last one. A fault with times 2 is stored as 1, then as 0,
// and the third call passes over it to the next match.
std::optional<Fault> State::takeFault(const std::string &tool, const std::vector<std::string> &args) const {
  Lock lock(dir_);
  json all = loadFaults(*this);
  for (auto &j : all) {
    Fault f = Fault::fromJson(j);
    if (f.times == 0 || !matches(f, tool, args)) continue;
    // A negative count has no limit and is not written back. The returned fault still carries the
    // count from before this call.
    if (f.times > 0) {
      j["times"] = f.times - 1;
      writeFileAtomic(path("faults.json"), all.dump(2) + "\n", 0666);
    }
    return f;
  }
  return std::nullopt;
}

// dump() without an indent escapes line breaks inside strings, so each entry takes exactly one
// line, as readJsonLines expects.
void State::appendJsonLine(const std::string &file, const json &line) const {
  Lock lock(dir_);
  appendShared(path(file), line.dump() + "\n");
}

// A missing journal gives an empty list; a line that is not JSON throws.
std::vector<json> State::readJsonLines(const std::string &file) const {
  std::vector<json> out;
  // Under the writers' lock: a tool's append read half-way is not a line yet.
  Lock lock(dir_);
  auto text = readFile(path(file));
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

void State::appendCall(const std::string &tool, const std::vector<std::string> &args) const {
  appendJsonLine("calls.jsonl", {{"tool", tool}, {"args", args}, {"uid", static_cast<int>(::getuid())}});
}

std::vector<Call> State::calls() const {
  std::vector<Call> out;
  for (const auto &j : readJsonLines("calls.jsonl"))
    out.push_back({j.at("tool"), j.at("args").get<std::vector<std::string>>(), j.value("uid", -1)});
  return out;
}

std::vector<Call> State::calls(const std::string &tool) const {
  std::vector<Call> out;
  // calls() returns a fresh list, so its entries can be moved out instead of copied.
  for (auto &c : calls())
    if (c.tool == tool) out.push_back(std::move(c));
  return out;
}

// ---- property lists ----

std::string xmlEscape(const std::string &text) {
  // Quotes are left as they are: writeValue puts this text only between tags, not inside an
  // attribute.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Recursive descent over the text with one cursor, pos_. Each reading method leaves pos_ just past
// what it consumed, and value() calls itself for the members of arrays and dicts.
class PlistReader {
 public:
  explicit PlistReader(const std::string &s) : s_(s) {}

  ordered_json document() {
    skipProlog();
    std::string tag = openTag();
    if (tag != "plist") fail("no <plist> element");
    ordered_json v = value();
    if (closeTag() != "plist") fail("unclosed <plist>");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string &why) const {
    throw std::runtime_error("bad property list at " + std::to_string(pos_) + ": " + why);
  }

  void skipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // Runs before each tag is read, so comments are accepted between elements too. "<!--" must be
  // tested before "<!", or a ">" inside a comment would end it early. At the end of the text the
  // comparisons simply fail to match.
  void skipProlog() {
    for (;;) {
      skipSpace();
      if (s_.compare(pos_, 2, "<?") == 0) {
        pos_ = s_.find("?>", pos_);
        if (pos_ == std::string::npos) fail("unclosed <?");
        pos_ += 2;
      } else if (s_.compare(pos_, 4, "<!--") == 0) {
        pos_ = s_.find("-->", pos_);
        if (pos_ == std::string::npos) fail("unclosed comment");
        pos_ += 3;
      } else if (s_.compare(pos_, 2, "<!") == 0) {
        pos_ = s_.find('>', pos_);
        if (pos_ == std::string::npos) fail("unclosed <!");
        pos_ += 1;
      } else {
        return;
      }
    }
  }

  // Reads "<name ...>" or "<name/>"; sets selfClosing_.
  std::string openTag() {
    skipProlog();
    if (pos_ >= s_.size() || s_[pos_] != '<' || s_.compare(pos_, 2, "</") == 0) fail("expected an element");
    size_t end = s_.find('>', pos_);
    if (end == std::string::npos) fail("unclosed tag");
    std::string inner = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    // Holds for the latest opening tag only, so value() has to test it before it reads any nested
    // element.
    selfClosing_ = !inner.empty() && inner.back() == '/';
    if (selfClosing_) inner.pop_back();
    // Cuts off attributes: plist version="1.0" gives "plist", and "true /" has lost its slash
    // above and gives "true".
    size_t sp = inner.find_first_of(" \t\r\n");
    return inner.substr(0, sp);
  }

  std::string closeTag() {
    skipProlog();
    if (s_.compare(pos_, 2, "</") != 0) fail("expected a closing tag");
    size_t end = s_.find('>', pos_);
    if (end == std::string::npos) fail("unclosed closing tag");
    std::string name = s_.substr(pos_ + 2, end - pos_ - 2);
    pos_ = end + 1;
    return name;
  }

  // Looks without consuming the tag. At the end of the text it is false, so the loops in value()
  // go on to openTag, which fails on the missing element.
  bool atClose() {
    skipProlog();
    return s_.compare(pos_, 2, "</") == 0;
  }

  // Takes the content as it stands, with leading and trailing spaces, because skipProlog is not
  // called before it. The search also stops at a longer name with the same beginning, which the
  // closeTag check then rejects.
  std::string text(const std::string &tag) {
    size_t end = s_.find("</" + tag, pos_);
    if (end == std::string::npos) fail("unclosed <" + tag + ">");
    std::string raw = s_.substr(pos_, end - pos_);
    pos_ = end;
    if (closeTag() != tag) fail("mismatched </" + tag + ">");
    return unescape(raw);
  }

  std::string unescape(const std::string &raw) const {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      // For "a&amp;b" the "&" is at 1 and the ";" at 5, so ent is "amp"; i moves to 5 and the loop
      // goes on with "b".
      size_t semi = raw.find(';', i);
      if (semi == std::string::npos) fail("bad entity");
      std::string ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp") out += '&';
      else if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (!ent.empty() && ent[0] == '#') {
        // "&#x41;" is read as hexadecimal 41 and "&#65;" as decimal 65; both give "A".
        unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X') ? std::stoul(ent.substr(2), nullptr, 16)
                                                                              : std::stoul(ent.substr(1));
        appendUtf8(out, cp);
      } else {
        fail("unknown entity &" + ent + ";");
      }
      i = semi;
    }
    return out;
  }

  static void appendUtf8(std::string &out, unsigned long cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: 0x4E2D becomes E4 B8 AD.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  ordered_json value() {
    std::string tag = openTag();
    if (tag == "true" || tag == "false") {
      // Accepts both <true/> and <true></true>.
      if (!selfClosing_ && closeTag() != tag) fail("bad <" + tag + ">");
      return tag == "true";
    }
    if (selfClosing_) {
      if (tag == "dict") return ordered_json::object();
      if (tag == "array") return ordered_json::array();
      if (tag == "string" || tag == "data" || tag == "date") return "";
      fail("empty <" + tag + "/>");
    }
    // The content of data and date is kept as text, without decoding.
    if (tag == "string" || tag == "data" || tag == "date") return text(tag);
    if (tag == "integer") return std::stoll(text(tag));
    if (tag == "real") return std::stod(text(tag));
    if (tag == "array") {
      ordered_json a = ordered_json::array();
      while (!atClose()) a.push_back(value());
      if (closeTag() != "array") fail("mismatched </array>");
      return a;
    }
    if (tag == "dict") {
      ordered_json d = ordered_json::object();
      while (!atClose()) {
        if (openTag() != "key" || selfClosing_) fail("expected <key>");
        std::string key = text("key");
        // A repeated key keeps its first place in the order and takes the last value.
        d[key] = value();
      }
      if (closeTag() != "dict") fail("mismatched </dict>");
      return d;
    }
    fail("unknown element <" + tag + ">");
  }

  // A reference, so the text has to outlive the reader; parsePlist uses the reader up within one
  // expression.
  const std::string &s_;
  size_t pos_ = 0;
  bool selfClosing_ = false;
};

void writeValue(std::string &out, const ordered_json &v, int depth) {
  std::string ind(depth, '\t');
  if (v.is_object()) {
    out += ind + "<dict>\n";
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += ind + "\t<key>" + xmlEscape(it.key()) + "</key>\n";
      writeValue(out, it.value(), depth + 1);
    }
    out += ind + "</dict>\n";
  } else if (v.is_array()) {
    out += ind + "<array>\n";
    for (const auto &e : v) writeValue(out, e, depth + 1);
    out += ind + "</array>\n";
  } else if (v.is_boolean()) {
    out += ind + (v.get<bool>() ? "<true/>\n" : "<false/>\n");
  } else if (v.is_number_integer()) {
    // Must come before the is_number branch, which is true for integers as well and would write
    // them as <real>.
    out += ind + "<integer>" + std::to_string(v.get<long long>()) + "</integer>\n";
  } else if (v.is_number()) {
    out += ind + "<real>" + v.dump() + "</real>\n";
  } else {
    // Strings that came from data or date are written as <string>. A null has no form here, and
    // get throws on it.
    out += ind + "<string>" + xmlEscape(v.get<std::string>()) + "</string>\n";
  }
}

}  // namespace

ordered_json parsePlist(const std::string &xml) { return PlistReader(xml).document(); }

std::string writePlist(const ordered_json &value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  writeValue(out, value, 0);
  out += "</plist>\n";
  return out;
}

// ---- bundles ----

std::optional<std::string> bundleOf(const std::string &path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The marker is 16 characters long, so macos + 16 is where the executable's name starts. A
  // further "/" there means the path lies deeper than MacOS and is not cut.
  auto macos = p.rfind("/Contents/MacOS/");
  if (macos != std::string::npos && p.find('/', macos + 16) == std::string::npos) p = p.substr(0, macos);
  // The suffix is compared in lower case, so "/A.APP" counts too, and the returned path keeps its
  // own spelling.
  if (p.size() > 4) {
    std::string tail = p.substr(p.size() - 4);
    for (auto &c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".app") return p;
  }
  return std::nullopt;
}

json bundleFixture(const std::string &bundle) {
  auto text = readFile(bundle + "/Contents/kit-bundle.json");
  if (!text) return json::object();
  try {
    return json::parse(*text);
  } catch (const json::exception &) {
    // Broken JSON is treated like a missing fixture.
    return json::object();
  }
}

// A missing or unreadable property list, a missing key and a value that is not a string all give
// none, not an exception.
std::optional<std::string> bundleKey(const std::string &bundle, const std::string &key) {
  auto text = readFile(bundle + "/Contents/Info.plist");
  if (!text) return std::nullopt;
  try {
    ordered_json p = parsePlist(*text);
    if (p.is_object() && p.contains(key) && p[key].is_string()) return p[key].get<std::string>();
  } catch (const std::exception &) {
  }
  return std::nullopt;
}

}  // namespace macoskit
