#pragma once

// The admin socket's records: one command in, one reply out, and the
// failures that carry reply codes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct Command {
  std::string cmd;
  std::string config;
  std::string arg;
  std::string client;
  bool onlyIfOwner = false;
  bool onlyIfIdle = false;
  std::string oneKey;
  int64_t seq = 0;
};

// Keys match exactly or, failing that, without regard to case; a repeated key
// sets the field again; a value of the wrong type fails. null gives the empty
// command. On failure *err holds the reader's text.
std::optional<Command> ParseCommand(std::string_view json, std::string *err);

struct Reply {
  bool ok = false;
  std::string status;
  std::string data;
  std::string error;
  std::string code;
  std::string phase;
  std::string helper;
  std::string owner;
  std::string lastExit;
  std::string lastExitMsg;
  std::string lastExitOwner;
  bool skipped = false;
  bool urltesting = false;
};

// Compact JSON in the fixed key order, empty keys left out (but `ok`), one newline.
std::string EncodeReply(const Reply &r);

// A failure inside the helper. `code` is the reply code it carries (a coded
// failure), `owner` the owner client of a tunnel_occupied failure.
struct Failure {
  std::string text;
  std::string code;
  std::string owner;
  static Failure Coded(std::string code, std::string text, std::string owner = {}) {
    return {std::move(text), std::move(code), std::move(owner)};
  }
  static Failure Plain(std::string text) { return {std::move(text), {}, {}}; }
};
using Outcome = std::optional<Failure>;  // nullopt: success

// The code of a failure: its own, else the word of a "foreign_owner:",
// "unauthorized:" or "busy:" prefix, else none.
std::string ErrCode(const Outcome &f);

// Reply codes.
namespace codes {
inline constexpr const char *kUnauthorized = "unauthorized";
inline constexpr const char *kForeignOwner = "foreign_owner";
inline constexpr const char *kBusy = "busy";
inline constexpr const char *kHelperBusy = "helper_busy";
inline constexpr const char *kHelperExiting = "helper_exiting";
inline constexpr const char *kTunnelOccupied = "tunnel_occupied";
inline constexpr const char *kBadConfig = "bad_config";
inline constexpr const char *kPortExhausted = "port_exhausted";
inline constexpr const char *kCoreLaunchFailed = "core_launch_failed";
inline constexpr const char *kCanceled = "canceled";
inline constexpr const char *kSysproxyFailed = "sysproxy_failed";
// A TUN start refused: what an earlier kernel changed could not be put back yet.
inline constexpr const char *kRestorePending = "restore_pending";
}  // namespace codes

// Finding where the one JSON value of a request ends in the bytes read so far.
struct ValueScan {
  enum State { kNeedMore, kComplete, kInvalid } state = kNeedMore;
  size_t end = 0;  // with kComplete: bytes up to the value's end
};
ValueScan ScanJsonValue(std::string_view buf, bool eof);

// The same, fed as the bytes arrive, so a long request is scanned once.
class JsonValueScanner {
 public:
  // buf holds every byte so far (the earlier ones unchanged).
  ValueScan Feed(std::string_view buf, bool eof);

 private:
  size_t pos_ = 0;
  enum Mode { kLeading, kContainer, kLiteral } mode_ = kLeading;
  int depth_ = 0;
  bool inString_ = false;
  bool esc_ = false;
};

struct RequestRead {
  bool ok = false;
  std::string text;   // the value's bytes
  std::string error;  // the reader's error
};

// Reads one JSON value from at most maxBytes of a connected socket before the
// deadline; whatever follows the value is left unread.
RequestRead ReadRequest(int fd, size_t maxBytes, std::chrono::steady_clock::time_point deadline);

// Writes all bytes before the deadline; false on failure or time-out.
bool WriteWithDeadline(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

}  // namespace vesk
