// The line between the app and its web-engine plug-in, libquillon_webview.so
// beside the app library. The plug-in holds Qt WebEngine (and with it
// QtQuick, Qml and dozens of libraries), so a launch maps none of it; the app
// loads it with QLibrary when the gateway first needs its hidden view.
//
// Both sides are built from one tree with one compiler and one Qt, so plain
// C++ classes cross the line; only the entry point is looked up by name, and
// it refuses a caller of another version.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace quillon::webplugin {

inline constexpr int kVersion = 2;
inline constexpr char kEntry[] = "quillon_webview_open";
inline constexpr char kStartEntry[] = "quillon_webview_start";
inline constexpr char kFileName[] = "libquillon_webview.so";

// What the page tells the app. Calls come on the event loop, never after the
// page is deleted.
class PageEvents {
 public:
  // The page finished loading (an HTTP error page counts: it is a page).
  virtual void finished() = 0;
  // A failed load; `cancelledCode` when a newer load replaced it.
  virtual void failed(int code) = 0;
  // A message posted on the page's "Gate" channel (main frame only).
  virtual void posted(const QString &text) = 0;

 protected:
  ~PageEvents() = default;
};

// One hidden page in its own off-the-record profile. Every script runs in an
// isolated script world, where the page's own scripts cannot reach it.
class Page {
 public:
  virtual ~Page() = default;
  virtual void load(const QUrl &url) = 0;
  virtual void runJavaScript(const QString &script) = 0;
  // Calls `done` with the script's result as text, or nullopt when it failed.
  virtual void evaluate(const QString &script, std::function<void(std::optional<QString>)> done) = 0;
};

// The plug-in's exports. Open: a new page with this user agent, reporting to
// `events` (which must outlive it), or nullptr when `version` is not its own.
// Start: makes the profile the next page gets; the first one starts the
// engine, the heaviest step on the event loop, so a caller can make the page
// on a later turn. False when `version` is not its own.
using OpenFn = Page *(*)(int version, const QString &userAgent, int cancelledCode, PageEvents *events);
using StartFn = bool (*)(int version);

}  // namespace quillon::webplugin
