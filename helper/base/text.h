#pragma once

// Text forms of the helper's log lines and replies: quoted texts, lists,
// durations, signal names and system error texts.

#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// One UTF-8 code point at s[i]: the rune and its byte length. An invalid or
// cut-off sequence gives U+FFFD with length 1, so callers replace byte by byte.
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendUtf8(std::string &out, char32_t cp);
// Every invalid byte becomes U+FFFD.
std::string SanitizeUtf8(std::string_view s);

// Fills a message pattern: %s, %v, %w and %d take the next text as it is,
// %q quotes it; %% is a percent sign. Numbers are passed as texts.
std::string Fmt(std::string_view pattern, std::initializer_list<std::string> args);

// A text in double quotes with backslash escapes; printable non-ASCII stays.
std::string Quote(std::string_view s);

// A duration as hours, minutes and seconds with unit letters: 45s, 1m0s,
// 1h2m3s, 17.998s; below a second 1.5ms, 300µs, 12ns.
std::string FormatDuration(std::chrono::nanoseconds d);

// A list of texts as the log lines show it: [a b c].
std::string FormatList(const std::vector<std::string> &items);
std::string Join(const std::vector<std::string> &items, std::string_view sep);
// A record with its field names as the log lines show it: {Kind:net Dest:10.0.0.0/8 V6:false}.
std::string FormatRecord(const std::vector<std::pair<std::string, std::string>> &fields);

// Surrounding white space removed (ASCII and the Unicode blanks).
std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

std::string BoolText(bool b);

// The usual short lower-case description of a signal ("killed", "segmentation fault").
std::string SignalDescription(int sig);

// The system's text for an error number, in lower case ("no such file or directory").
std::string ErrnoText(int err);
// "op path: text", the form of a failed system call on a path.
std::string PathError(std::string_view op, std::string_view path, int err);

}  // namespace vesk
