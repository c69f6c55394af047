// The line between the app and its web-engine process, quillon-webview beside
// the app library. The process holds Qt WebEngine: its libraries (QtQuick,
// Qml and dozens more, some 200 MB to map and relocate), the engine's start
// and its zygote processes, the page and its teardown. None of it is mapped
// into the app and none of it runs on the app's event loop, which only starts
// the process and trades short lines with it. The app starts it when the
// gateway first needs its hidden view and ends it, by closing its input, when
// the view goes; it also ends when the app does.
//
// Both sides are built from one tree; the app passes kVersion and a process
// of another version exits at once. One JSON object per line each way:
//   app -> engine:  {"load": url}  {"run": script}  {"eval": script, "id": n}
//   engine -> app:  {"finished": true}  {"failed": code}  {"posted": text}
//                   {"result": n, "text": text}, or {"result": n} when the script failed
//                   {"oversized": id}: a posted answer to request `id` whose line
//                   would pass kMaxLineBytes, not sent
#pragma once

namespace quillon::webengine {

inline constexpr int kVersion = 1;

// The longest line either side sends or reads: an answer at the cap on
// answers (net/answer_body.h, 8 MiB) and what its JSON adds around it twice,
// the page's and the line's (a body that is a third quotes and backslashes
// doubles). A longer line is never held whole.
inline constexpr long long kMaxLineBytes = 2LL * 8 * 1024 * 1024 + 64 * 1024;
inline constexpr char kProgramName[] = "quillon-webview";

// Arguments: kVersionArg N kUserAgentArg UA kCancelledCodeArg CODE.
inline constexpr char kVersionArg[] = "--version";
inline constexpr char kUserAgentArg[] = "--user-agent";
inline constexpr char kCancelledCodeArg[] = "--cancelled-code";

namespace key {
inline constexpr char load[] = "load";
inline constexpr char run[] = "run";
inline constexpr char eval[] = "eval";
inline constexpr char id[] = "id";
inline constexpr char finished[] = "finished";
inline constexpr char failed[] = "failed";
inline constexpr char posted[] = "posted";
inline constexpr char result[] = "result";
inline constexpr char text[] = "text";
inline constexpr char oversized[] = "oversized";
}  // namespace key

}  // namespace quillon::webengine
