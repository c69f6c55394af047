// The state that the stand-ins of the update's macOS tools share: one folder, named by
// MACOS_KIT_STATE, per test.
//
//   settings.json   the simulated Mac: system version, machine, developer folder, volumes,
//                   attached images, the password dialog's answer (see Settings)
//   faults.json     scripted failures and hangs, matched by tool and argument globs
//   calls.jsonl     journal: {"tool","args","uid"} per call, written before anything else
//   apps.jsonl      journal of the fake app: {"event":"start"|"term"|"exit","pid","exe","label","uid"}
//   .lock           flock'ed for every read-modify-write of the files above
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace macoskit {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<std::string> readFile(const std::string &path);
// Written through a temporary file and a rename.
bool writeFileAtomic(const std::string &path, const std::string &text, unsigned mode = 0644);

struct Fault {
  std::string tool;
  // Shell globs (fnmatch, "*" crosses "/") matched against the arguments at the same index; the
  // call may have more arguments than globs. Empty: every call of the tool.
  std::vector<std::string> match;
  std::optional<int> exit;  // exit with this status without acting; none: act after the sleep
  std::string out, err;     // printed when exiting
  int sleepMs = 0;          // before anything else; -1 hangs until killed
  std::string holdUntil;    // after the sleep, waits until this file exists (the test's cue)
  int times = -1;           // how many calls it hits; -1: every one
  json toJson() const;
  static Fault fromJson(const json &j);
};

struct Call {
  std::string tool;
  std::vector<std::string> args;
  int uid = -1;
};

struct Volume {
  std::string device;  // "/dev/disk3s5"
  std::string mount;   // "/"
  std::string options;  // "apfs, local, journaled"
};

struct Image {
  std::string imagePath;
  std::string device;  // whole disk, "/dev/disk4"
  std::string entity;  // the mounted slice, "/dev/disk4s1"
  std::string mount;
};

// The simulated Mac. Every field has the value of an Apple silicon laptop on macOS 14.5 without
// developer tools until a test sets another.
struct Settings {
  std::string productVersion = "14.5";
  std::string buildVersion = "23F79";
  std::string unameM = "arm64";
  std::optional<int> hwOptionalArm64 = 1;  // none: "unknown oid", as on an Intel Mac
  std::optional<std::string> xcodeDir;     // none: xcode-select has no developer folder
  std::string adminDialog = "accept";      // or "cancel"
  std::vector<Volume> volumes = {{"/dev/disk3s5", "/", "apfs, local, journaled"}};
  std::vector<Image> images;
  int nextDisk = 4;
  json toJson() const;
  static Settings fromJson(const json &j);
};

class State {
 public:
  explicit State(std::string dir);
  // The folder named by MACOS_KIT_STATE; throws std::runtime_error when it is unset, relative or
  // not a folder.
  static State fromEnv();

  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  Settings settings() const;
  void saveSettings(const Settings &s) const;
  void updateSettings(const std::function<void(Settings &)> &fn) const;

  void addFault(const Fault &f) const;
  void clearFaults() const;
  std::optional<Fault> takeFault(const std::string &tool, const std::vector<std::string> &args) const;

  void appendCall(const std::string &tool, const std::vector<std::string> &args) const;
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string &tool) const;
  void appendJsonLine(const std::string &file, const json &line) const;
  std::vector<json> readJsonLines(const std::string &file) const;

 private:
  std::string dir_;
};

// An exclusive flock on <dir>/.lock while it lives.
class Lock {
 public:
  explicit Lock(const std::string &dir);
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  int fd_ = -1;
};

// ---- property lists (the XML form) ----

// Parses an XML property list into JSON: dict -> object (key order kept), array -> array,
// string/date/data -> string, integer -> integer, real -> number, true/false -> bool.
// Throws std::runtime_error on anything else.
ordered_json parsePlist(const std::string &xml);
std::string writePlist(const ordered_json &value);
std::string xmlEscape(const std::string &text);

// ---- bundles ----

// "/A.app/Contents/MacOS/x" and "/A.app" (with or without a trailing "/") both give "/A.app".
std::optional<std::string> bundleOf(const std::string &path);
// The bundle's stand-in fixture, Contents/kit-bundle.json (see testing/README.md); an empty
// object when the bundle has none.
json bundleFixture(const std::string &bundle);
// CFBundleExecutable and CFBundleIdentifier of the bundle's Info.plist, when readable.
std::optional<std::string> bundleKey(const std::string &bundle, const std::string &key);

}  // namespace macoskit
