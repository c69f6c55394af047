/*
 * Turns bytes, numbers and system codes into the texts used in messages, without shared state.
 * SanitizeUtf8, Quote and TrimSpace walk their input with DecodeRune and move on by the length it
 * returns; that is at least 1 even for bad input, so the loops end. Fmt relies on Quote for %q,
 * IsBlank on TrimSpace and PathError on ErrnoText.
 */
#include "base/text.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

namespace vesk {

// Requires i below s.size(), since the first byte is read unchecked. That byte decides the length,
// and each following byte adds six bits: E2 82 AC gives 2 << 12 | 2 << 6 | 0x2C, which is U+20AC.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const size_t n = s.size() - i;
  const unsigned c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  constexpr Rune bad{0xFFFD, 1, false};
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte;
  // they end at the last return as invalid.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n < 2 || !cont(i + 1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return bad;
    const unsigned c1 = b(i + 1);
    if (c0 == 0xE0 && c1 < 0xA0) return bad;   // overlong
    if (c0 == 0xED && c1 > 0x9F) return bad;   // surrogates
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F)), 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return bad;
    const unsigned c1 = b(i + 1);
    // F0 with a second byte below 90 would encode a value under 0x10000, which fits in three
    // bytes. F4 with one above 8F would pass U+10FFFF, the last code point.
    if (c0 == 0xF0 && c1 < 0x90) return bad;
    if (c0 == 0xF4 && c1 > 0x8F) return bad;
    return {
        static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F)),
        4, true};
  }
  return bad;
}

// The value is written without a range check, so it must not exceed 0x10FFFF. U+00E9 takes the
// second branch: 0xE9 >> 6 is 3 and gives C3, the low six bits 0x29 give A9.
void AppendUtf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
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

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  // Only a first estimate: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      AppendUtf8(out, 0xFFFD);
    }
    i += r.len;
  }
  return out;
}

namespace {

// Decides what Quote shows as it is. Besides control characters it refuses invisible ones, such as
// zero-width and text-direction marks, so that they appear as escapes.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

void appendHex(std::string &out, const char *prefix, unsigned value, int digits) {
  char buf[16];
  // The width comes from digits. The longest use, a two-character prefix and eight digits, needs
  // 11 of the 16 bytes with the ending zero.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

std::string Fmt(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    const char verb = pattern[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Every verb but % takes one text, whatever its letter. When the texts run out, %s becomes
    // "%!s(MISSING)"; surplus texts are ignored.
    std::string arg = it != args.end() ? *it++ : std::string("%!") + verb + "(MISSING)";
    out += verb == 'q' ? Quote(arg) : arg;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      // Writes the original byte, so FF appears as \xff and stays distinct from a real U+FFFD in
      // the text.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t cp = r.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, r.len));
        } else if (cp < 0x80) {
          appendHex(out, "\\x", static_cast<unsigned>(cp), 2);
        } else if (cp < 0x10000) {
          appendHex(out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
          appendHex(out, "\\U", static_cast<unsigned>(cp), 8);
        }
    }
    i += r.len;
  }
  out += '"';
  return out;
}

namespace {

// Digits of v / 10^prec with the fraction's trailing zeros dropped ("1.5", "17.998", "3").
std::string fixedTrimmed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int k = 0; k < prec; ++k) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Puts back the leading zeros that to_string dropped. For v 1005000 and prec 6 the fraction
    // 5000 becomes "005000", then "005", and the result is "1.005".
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  uint64_t u;
  if (ns < 0) {
    sign = "-";
    // Negating the smallest int64_t directly would overflow; adding 1 first keeps it in range. For
    // -5 this is 4 + 1.
    u = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(ns);
  }
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + fixedTrimmed(u, 3) + "µs";
  if (u < 1000000000ULL) return sign + fixedTrimmed(u, 6) + "ms";
  const uint64_t hours = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  const uint64_t minutes = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once there are hours, the minutes are written even when zero: 3600 seconds give "1h0m0s",
  // while 45 seconds give just "45s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += fixedTrimmed(u, 9) + "s";
  return out;
}

std::string Join(const std::vector<std::string> &items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string FormatList(const std::vector<std::string> &items) { return "[" + Join(items, " ") + "]"; }

std::string FormatRecord(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += fields[i].first + ":" + fields[i].second;
  }
  return out + "}";
}

namespace {
bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The range stops at U+200A, so the zero-width space U+200B is not trimmed.
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}
}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!r.valid || !isSpace(r.cp)) break;
    start += r.len;
  }
  // Scans forward because DecodeRune cannot step backwards. lastNonSpace is the offset just past
  // the last rune to keep: "a b  " ends with 3. Invalid bytes count as text and are kept, and an
  // all-blank input leaves it at start, which gives an empty string.
  size_t end = start;
  size_t lastNonSpace = start;
  while (end < s.size()) {
    Rune r = DecodeRune(s, end);
    end += r.len;
    if (!r.valid || !isSpace(r.cp)) lastNonSpace = end;
  }
  return std::string(s.substr(start, lastNonSpace - start));
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string BoolText(bool b) { return b ? "true" : "false"; }

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/BPT trap";
    case SIGABRT: return "abort trap";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGBUS: return "bus error";
    case SIGSEGV: return "segmentation fault";
    case SIGSYS: return "bad system call";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGURG: return "urgent I/O condition";
    case SIGSTOP: return "suspended (signal)";
    case SIGTSTP: return "suspended";
    case SIGCONT: return "continued";
    case SIGCHLD: return "child exited";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGIO: return "I/O possible";
    case SIGXCPU: return "cputime limit exceeded";
    case SIGXFSZ: return "filesize limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window size changes";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(sig);
  }
}

std::string ErrnoText(int err) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU form returns the text, which need not be in buf; the other form returns 0 on success
  // and fills buf.
  std::string text = strerror_r(err, buf, sizeof buf);
#else
  std::string text = strerror_r(err, buf, sizeof buf) == 0 ? buf : "errno " + std::to_string(err);
#endif
  // Only the first letter is lowered, and not when the second is a capital too, so a text that
  // begins with an abbreviation keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + ErrnoText(err);
}

}  // namespace vesk
