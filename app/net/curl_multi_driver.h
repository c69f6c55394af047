// Runs a curl multi handle on the Qt event loop: a socket notifier for each
// direction curl wants watched, and curl's timer.
#pragma once

#include "core/clock.h"

#include <QObject>

#include "net/curl_api.h"

#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;

namespace quillon {

class CurlMultiDriver {
 public:
  // Runs curl_multi_socket_action(fd, flags) and whatever follows it.
  using Drive = std::function<void(curl_socket_t fd, int flags)>;

  CurlMultiDriver() = default;
  ~CurlMultiDriver();
  CurlMultiDriver(const CurlMultiDriver &) = delete;
  CurlMultiDriver &operator=(const CurlMultiDriver &) = delete;

  // Takes over the socket and timer callbacks of `multi`. `drive` is called
  // only while the owner lives, and holds it for the call; the owner's weak
  // pointer is taken when curl first asks for a watch, so attaching from the
  // owner's constructor is fine.
  template <class Owner>
  void attach(CURLM *multi, Owner *owner, void (Owner::*drive)(curl_socket_t, int)) {
    attach(
        multi, [owner] { return std::weak_ptr<void>(owner->weak_from_this()); },
        [owner, drive](curl_socket_t fd, int flags) { (owner->*drive)(fd, flags); });
  }

  // Drops every watch and the timer for good: what curl asks for afterwards
  // (it still calls in while its handles are cleaned up) is ignored.
  void stop();

 private:
  struct Watch {
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
  };

  void attach(CURLM *multi, std::function<std::weak_ptr<void>()> weakOwner, Drive drive);
  static int onSocket(CURL *, curl_socket_t fd, int what, void *userp, void *);
  static int onTimer(CURLM *, long timeoutMs, void *userp);
  void watchSocket(curl_socket_t fd, int what);
  void setNotifier(QSocketNotifier *&notifier, curl_socket_t fd, bool read, bool want);
  static void dropWatch(Watch &watch);
  void armTimer(long timeoutMs);
  void cancelTimer();

  std::function<std::weak_ptr<void>()> weakOwner_;
  Drive drive_;
  bool stopped_ = false;
  std::map<curl_socket_t, Watch> sockets_;
  Clock::TimerId timer_ = 0;
  QObject context_;  // drops the timer's callback when the driver goes
};

}  // namespace quillon
