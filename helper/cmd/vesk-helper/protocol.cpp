/*
 * Reads one JSON request from a socket, turns it into a Command, and writes the answer as one line
 * of JSON. ReadRequest feeds the growing buffer to JsonValueScanner, which finds where the first
 * value ends, so a client need not close its side to be answered. ParseCommand then checks that
 * text fully and matches its keys to fields. Socket reads and writes do not block; waiting happens
 * in poll, bounded by the caller's deadline. Reader errors are shortened before they go into a
 * reply.
 */
#include "cmd/vesk-helper/protocol.h"

#include "base/json_out.h"
#include "base/text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <limits>
#include <vector>

namespace vesk {

namespace {

using json = nlohmann::json;

// ASCII case folding plus the two non-ASCII letters that fold onto ASCII ones
// (KELVIN SIGN onto k, LATIN SMALL LETTER LONG S onto s).
std::string foldKey(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size();) {
    Rune r = DecodeRune(k, i);
    if (r.valid && r.cp == 0x212A) {
      out += 'k';
    } else if (r.valid && r.cp == 0x017F) {
      out += 's';
    } else if (r.len == 1 && k[i] >= 'A' && k[i] <= 'Z') {
      out += static_cast<char>(k[i] - 'A' + 'a');
    } else {
      // Other characters and invalid bytes are copied unchanged, so they match no field name.
      out.append(k.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

const char *typeWord(const json &v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    // Covers signed, unsigned and floating values, which the library keeps as separate types.
    default: return "number";
  }
}

std::string wrongType(const json &v, const char *field, const char *want) {
  return std::string("json: cannot unmarshal ") + typeWord(v) + " into field " + field + " of type " + want;
}

enum class Kind { kString, kBool, kInt64 };
struct Field {
  const char *name;
  Kind kind;
};
// The order is part of the logic: assign uses the index to pick the member, both in its pointer
// table and in the test for 4, which is onlyIfOwner. A new or moved entry needs both changed.
constexpr Field kFields[] = {{"cmd", Kind::kString},    {"config", Kind::kString},    {"arg", Kind::kString},
                             {"client", Kind::kString}, {"onlyIfOwner", Kind::kBool}, {"onlyIfIdle", Kind::kBool},
                             {"oneKey", Kind::kString}, {"seq", Kind::kInt64}};

bool assign(Command &c, size_t idx, const json &v, std::string *err) {
  const Field &f = kFields[idx];
  if (v.is_null()) return true;  // null leaves a field as it is
  switch (f.kind) {
    case Kind::kString: {
      if (!v.is_string()) {
        *err = wrongType(v, f.name, "string");
        return false;
      }
      // One slot per entry of kFields; the null ones belong to bool and integer fields, which
      // never reach this case.
      std::string *dst[] = {&c.cmd, &c.config, &c.arg, &c.client, nullptr, nullptr, &c.oneKey, nullptr};
      *dst[idx] = v.get<std::string>();
      return true;
    }
    case Kind::kBool:
      if (!v.is_boolean()) {
        *err = wrongType(v, f.name, "bool");
        return false;
      }
      (idx == 4 ? c.onlyIfOwner : c.onlyIfIdle) = v.get<bool>();
      return true;
    case Kind::kInt64:
      // The library calls an unsigned number an integer too, so negatives are picked out here. -5
      // takes this branch, 5 the next one; 9223372036854775808 is over the int64 limit and 1.0 is
      // a float, so both are refused.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        c.seq = v.get<int64_t>();
        return true;
      }
      if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        c.seq = static_cast<int64_t>(v.get<uint64_t>());
        return true;
      }
      *err = v.is_number() ? std::string("json: cannot unmarshal number ") + v.dump() + " into field seq of type int64"
                           : wrongType(v, f.name, "int64");
      return false;
  }
  return false;
}

// The reader quotes the token it stopped at, which can be most of a 4 MiB
// request: a reply never grows with the request.
constexpr size_t kQuoteHead = 160;
constexpr size_t kQuoteTail = 40;
constexpr size_t kReaderErrorMax = 512;

// The longest prefix of s within n bytes that does not cut a UTF-8 sequence.
size_t utf8Cut(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string shortened(std::string_view s, size_t head, size_t tail) {
  // The extra 16 bytes keep the marker from taking more room than the cut saves. With 160 and 40,
  // text up to 216 bytes stays whole, while 1000 ASCII bytes become the first 160, "…(800 bytes)…"
  // and the last 40.
  if (s.size() <= head + tail + 16) return std::string(s);
  size_t h = utf8Cut(s, head);
  size_t t = s.size() - tail;
  while (t < s.size() && (static_cast<unsigned char>(s[t]) & 0xC0) == 0x80) ++t;
  return std::string(s.substr(0, h)) + "…(" + std::to_string(s.size() - h - (s.size() - t)) + " bytes)…" +
         std::string(s.substr(t));
}

std::string readerError(const std::exception &e) {
  std::string w = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!w.empty() && w[0] == '[') {
    auto close = w.find("] ");
    if (close != std::string::npos) w = w.substr(close + 2);
  }
  // The quoted token runs from the first quote to the last (it may hold quotes itself).
  const size_t open = w.find('\'');
  const size_t end = w.rfind('\'');
  if (open != std::string::npos && end > open) {
    const std::string_view inner = std::string_view(w).substr(open + 1, end - open - 1);
    w = w.substr(0, open + 1) + shortened(inner, kQuoteHead, kQuoteTail) + w.substr(end);
  }
  // Text outside the quotes can be long as well, so the whole message gets a limit of its own.
  if (w.size() > kReaderErrorMax) w = w.substr(0, utf8Cut(w, kReaderErrorMax)) + "…";
  return w;
}

}  // namespace

std::optional<Command> ParseCommand(std::string_view text, std::string *err) {
  std::string clean = SanitizeUtf8(text);
  std::vector<std::pair<std::string, json>> pairs;
  std::string key;
  json root;
  try {
    // The callback collects the members of the top-level object in document order, because the
    // parsed object keeps just one value per key. Depth 1 is the level directly inside the root;
    // deeper events are passed over.
    root = json::parse(clean, [&](int depth, json::parse_event_t ev, json &parsed) {
      if (depth != 1) return true;
      if (ev == json::parse_event_t::key) {
        key = parsed.get<std::string>();
      } else if (ev == json::parse_event_t::value) {
        pairs.emplace_back(key, parsed);
      } else if (ev == json::parse_event_t::object_end) {
        // The content is dropped since no field accepts an object or array; the type is enough for
        // the error message.
        pairs.emplace_back(key, json::object());
      } else if (ev == json::parse_event_t::array_end) {
        pairs.emplace_back(key, json::array());
      }
      return true;
    });
  } catch (const std::exception &e) {
    if (err) *err = readerError(e);
    return std::nullopt;
  }
  Command c;
  // A bare null gives a command with its default values, not an error.
  if (root.is_null()) return c;
  if (!root.is_object()) {
    if (err) *err = std::string("json: cannot unmarshal ") + typeWord(root) + " into a command object";
    return std::nullopt;
  }
  // Applied in order, so a repeated key overwrites the earlier value, unless the later one is
  // null: {"seq":1,"seq":2} gives 2, {"seq":1,"seq":null} gives 1.
  for (const auto &[k, v] : pairs) {
    std::optional<size_t> idx;
    for (size_t i = 0; i < std::size(kFields); ++i) {
      if (k == kFields[i].name) idx = i;
    }
    if (!idx) {
      // Folding is tried only when no exact name matched; "CMD" then finds cmd. Keys that still
      // match nothing are ignored.
      const std::string fk = foldKey(k);
      for (size_t i = 0; i < std::size(kFields); ++i) {
        if (fk == foldKey(kFields[i].name)) idx = i;
      }
    }
    if (!idx) continue;
    std::string e;
    if (!assign(c, *idx, v, &e)) {
      if (err) *err = e;
      return std::nullopt;
    }
  }
  return c;
}

// Empty strings and false flags are left out, so a reader must take a missing member as empty or
// false; ok is always written. A minimal reply is {"ok":true} and a newline, which ends the
// message.
std::string EncodeReply(const Reply &r) {
  std::string out = "{\"ok\":";
  out += r.ok ? "true" : "false";
  auto text = [&out](const char *k, const std::string &v) {
    if (v.empty()) return;
    out += ",\"";
    out += k;
    out += "\":";
    AppendJsonString(out, v);
  };
  auto flag = [&out](const char *k, bool v) {
    if (!v) return;
    out += ",\"";
    out += k;
    out += "\":true";
  };
  text("status", r.status);
  text("data", r.data);
  text("error", r.error);
  text("code", r.code);
  text("phase", r.phase);
  text("helper", r.helper);
  text("owner", r.owner);
  text("lastExit", r.lastExit);
  text("lastExitMsg", r.lastExitMsg);
  text("lastExitOwner", r.lastExitOwner);
  flag("skipped", r.skipped);
  flag("urltesting", r.urltesting);
  out += "}\n";
  return out;
}

std::string ErrCode(const Outcome &f) {
  if (!f) return "";
  if (!f->code.empty()) return f->code;
  // Some failures carry their code only as the start of the text, such as the foreign-owner
  // refusals from start and stop. The colon is part of the match, so a longer word with the same
  // beginning does not count.
  for (const char *word : {codes::kForeignOwner, codes::kUnauthorized, codes::kBusy}) {
    const std::string prefix = std::string(word) + ":";
    if (f->text.rfind(prefix, 0) == 0) return word;
  }
  return "";
}

ValueScan ScanJsonValue(std::string_view buf, bool eof) { return JsonValueScanner().Feed(buf, eof); }

// Each call must pass the same bytes from the start plus what has arrived since; pos_ remembers
// how far the scan got, so nothing is scanned twice. It only finds where the value ends and leaves
// the grammar to the parser.
ValueScan JsonValueScanner::Feed(std::string_view buf, bool eof) {
  const ValueScan needMore{eof ? ValueScan::kInvalid : ValueScan::kNeedMore, 0};
  if (mode_ == kLeading) {
    while (pos_ < buf.size() && (buf[pos_] == ' ' || buf[pos_] == '\t' || buf[pos_] == '\n' || buf[pos_] == '\r'))
      ++pos_;
    if (pos_ == buf.size()) return needMore;
    const char c = buf[pos_];
    if (c == '{' || c == '[' || c == '"') {
      mode_ = kContainer;
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      mode_ = kLiteral;
    } else {
      return {ValueScan::kInvalid, pos_ + 1};
    }
  }
  if (mode_ == kLiteral) {
    auto literalChar = [](char d) {
      return (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '+' || d == '-' ||
             d == '.';
    };
    while (pos_ < buf.size() && literalChar(buf[pos_])) ++pos_;
    // A number or word at the end of the buffer may go on in the next read: "12" could become
    // "123". Only the end of input settles it.
    if (pos_ == buf.size() && !eof) return {ValueScan::kNeedMore, 0};
    return {ValueScan::kComplete, pos_};
  }
  for (; pos_ < buf.size(); ++pos_) {
    const char d = buf[pos_];
    if (inString_) {
      if (esc_) {
        esc_ = false;
      } else if (d == '\\') {
        esc_ = true;
      } else if (d == '"') {
        inString_ = false;
        // A string at depth 0 is the whole value, so its closing quote ends it. The reported end
        // is one past the last byte.
        if (depth_ == 0) return {ValueScan::kComplete, ++pos_};
      }
      continue;
    }
    if (d == '"') {
      inString_ = true;
    } else if (d == '{' || d == '[') {
      ++depth_;
    } else if (d == '}' || d == ']') {
      // Brackets inside strings never get here: in {"a":"}"} the first closing brace is skipped
      // and the end is 9.
      if (--depth_ <= 0) return {ValueScan::kComplete, ++pos_};
    }
  }
  return needMore;
}

namespace {

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Capped so that the value fits the int that poll takes.
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// A parse of what has arrived that fails before the end of the bytes is a
// failure now; there is no need to wait for the rest.
std::optional<std::string> earlyFailure(std::string_view buf) {
  const std::string clean = SanitizeUtf8(buf);
  try {
    json ignored = json::parse(clean);
    (void)ignored;
  } catch (const json::parse_error &e) {
    // An error at the end of the input (byte past it) may still be mended by what follows.
    if (e.byte <= clean.size() && std::string(e.what()).find("end of input") == std::string::npos) {
      return readerError(e);
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

RequestRead ReadRequest(int fd, size_t maxBytes, std::chrono::steady_clock::time_point deadline) {
  RequestRead rr;
  std::string buf;
  bool eof = false;
  JsonValueScanner scanner;
  for (;;) {
    // A full buffer is treated as the end of input, so the scanner must decide. The loop therefore
    // never reaches recv with no room left, where a result of 0 would look like a closed
    // connection.
    ValueScan sc = scanner.Feed(buf, eof || buf.size() >= maxBytes);
    if (sc.state == ValueScan::kComplete) {
      rr.ok = true;
      // Bytes after the first complete value are dropped.
      rr.text = buf.substr(0, sc.end);
      return rr;
    }
    if (sc.state == ValueScan::kInvalid) {
      if (buf.find_first_not_of(" \t\r\n") == std::string::npos) {
        rr.error = "unexpected end of JSON input";
      } else {
        try {
          json ignored = json::parse(SanitizeUtf8(buf));
          (void)ignored;
          rr.error = "malformed JSON";
        } catch (const std::exception &e) {
          rr.error = readerError(e);
        }
        if (buf.size() >= maxBytes)
          rr.error = "request not complete within " + std::to_string(maxBytes) + " bytes: " + rr.error;
      }
      return rr;
    }
    // Each attempt parses the whole buffer again, so this is done only while it is small.
    if (buf.size() < 65536 && !buf.empty()) {
      if (auto early = earlyFailure(buf)) {
        rr.error = *early;
        return rr;
      }
    }
    // Tested on each round before reading, so a peer that sends a byte at a time cannot stretch
    // the deadline.
    if (msLeft(deadline) == 0) {
      rr.error = "read deadline exceeded (i/o timeout)";
      return rr;
    }
    // The bytes are usually there already: read first, wait only when there are none.
    char chunk[65536];
    const size_t room = std::min(sizeof chunk, maxBytes - buf.size());
    ssize_t n = ::recv(fd, chunk, room, MSG_DONTWAIT);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      // The scanner gets one more look, because the end of input can complete a value such as a
      // bare number.
      eof = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      rr.error = "read: " + ErrnoText(errno);
      return rr;
    }
    const int wait = msLeft(deadline);
    if (wait == 0) continue;  // reported above
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
      rr.error = "poll: " + ErrnoText(errno);
      return rr;
    }
  }
}

bool WriteWithDeadline(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process. A short send moves off forward and the rest follows.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int wait = msLeft(deadline);
    // On false, part of the data may already have been sent.
    if (wait == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace vesk
