/*
 * Connects curl's multi-socket interface to Qt events. Curl's socket callback sets up notifiers
 * and its timer callback arms a single timer; when either fires, the owner's drive function is
 * called, which may make curl call back in here and change the watches. Curl holds a raw pointer
 * to the driver, so the driver must outlive curl's use of it.
 */
#include "net/curl_multi_driver.h"

#include <QSocketNotifier>

#include <algorithm>

namespace quillon {

CurlMultiDriver::~CurlMultiDriver() { stop(); }

void CurlMultiDriver::attach(CURLM *multi, std::function<std::weak_ptr<void>()> weakOwner, Drive drive) {
  weakOwner_ = std::move(weakOwner);
  drive_ = std::move(drive);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

void CurlMultiDriver::stop() {
  // Set first, so that later callbacks from curl cannot add a watch or a timer again.
  stopped_ = true;
  for (auto &[fd, watch] : sockets_) dropWatch(watch);
  sockets_.clear();
  cancelTimer();
}

int CurlMultiDriver::onSocket(CURL *, curl_socket_t fd, int what, void *userp, void *) {
  static_cast<CurlMultiDriver *>(userp)->watchSocket(fd, what);
  return 0;
}

int CurlMultiDriver::onTimer(CURLM *, long timeoutMs, void *userp) {
  static_cast<CurlMultiDriver *>(userp)->armTimer(timeoutMs);
  return 0;
}

void CurlMultiDriver::watchSocket(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE || stopped_) {
    if (auto it = sockets_.find(fd); it != sockets_.end()) {
      dropWatch(it->second);
      sockets_.erase(it);
    }
    return;
  }
  Watch &watch = sockets_[fd];
  // A change from INOUT to IN only disables the write notifier, which is kept for reuse.
  setNotifier(watch.read, fd, true, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
  setNotifier(watch.write, fd, false, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

void CurlMultiDriver::setNotifier(QSocketNotifier *&notifier, curl_socket_t fd, bool read, bool want) {
  if (!want) {
    if (notifier != nullptr) notifier->setEnabled(false);
    return;
  }
  if (notifier == nullptr) {
    notifier = new QSocketNotifier(fd, read ? QSocketNotifier::Read : QSocketNotifier::Write);
    const int flag = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    // Captures copies rather than the driver, and `keep` holds the owner alive until drive
    // returns.
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [weak = weakOwner_(), drive = drive_, fd, flag] {
      if (auto keep = weak.lock()) drive(fd, flag);
    });
  }
  notifier->setEnabled(true);
}

void CurlMultiDriver::dropWatch(Watch &watch) {
  for (QSocketNotifier *n : {watch.read, watch.write}) {
    if (n == nullptr) continue;
    n->setEnabled(false);
    n->deleteLater();  // may be the one emitting right now
  }
  watch = {};
}

void CurlMultiDriver::armTimer(long timeoutMs) {
  cancelTimer();
  // A negative time-out is curl's request to delete the timer, which the cancel above has done.
  if (timeoutMs < 0 || stopped_) return;
  // curl's own deadlines (connect time-out, resolver polls) are measured by
  // curl on the real clock, so they are driven by the real clock too; the
  // deadlines of the owners' own logic run on Clock::current().
  const Millis delay(std::min<long>(timeoutMs, 24L * 3600 * 1000));
  timer_ = SystemClock::instance().callAfter(delay, &context_, [this, weak = weakOwner_()] {
    // Cleared before the drive, during which curl may arm a new timer; clearing afterwards would
    // lose the new id.
    timer_ = 0;
    if (auto keep = weak.lock()) drive_(CURL_SOCKET_TIMEOUT, 0);
  });
}

void CurlMultiDriver::cancelTimer() {
  if (timer_ != 0) SystemClock::instance().cancel(timer_);
  timer_ = 0;
}

}  // namespace quillon
