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
#pragma once

namespace quillon::webengine {

inline constexpr int kVersion = 1;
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
}  // namespace key

}  // namespace quillon::webengine
