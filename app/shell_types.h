// What the main shell hands its pages besides the brand configuration and the
// controller: the tab tick, the pages' message callback and the subscription
// update hooks.
//
//   connect(tick, &IntNotifier::changed, this, &SubscriptionPage::onEntered);
//   message(L()->shopOrderGone(), {.error = true});
//   registerHook([this](auto before) { return runUpdate(std::move(before)); });
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>

namespace quillon {

// An integer that tells its listeners when it changes; the shell raises one
// whenever the Subscription tab is entered from another tab.
class IntNotifier : public QObject {
  Q_OBJECT
 public:
  explicit IntNotifier(QObject *parent = nullptr) : QObject(parent) {}
  int value() const { return value_; }
  void setValue(int value) {
    if (value == value_) return;
    value_ = value;
    Q_EMIT changed(value_);
  }
  void raise() { setValue(value_ + 1); }

 Q_SIGNALS:
  void changed(int value);

 private:
  int value_ = 0;
};

struct MessageFlags {
  bool error = false;
  bool success = false;
};
// A page's message line: an error, a success or (neither flag) an information.
// Does nothing once its page is gone.
using PageMessage = std::function<void(const QString &text, MessageFlags flags)>;

// The home page's subscription update; the argument is called first when the
// user chooses to disconnect and update again after a failed update.
using SubUpdateHook = std::function<QCoro::Task<>(std::function<void()> beforeReconnect)>;
// How the home page hands its hook to the shell when it starts.
using RegisterSubUpdateHook = std::function<void(SubUpdateHook hook)>;
// What the Nodes and Subscription pages call to run that update (empty when
// the brand has no panel bases).
using SubUpdateCallback = std::function<QCoro::Task<>()>;
// The Subscription page's renew: the plan id and the page's message callback.
using RenewCallback = std::function<QCoro::Task<>(qint64 planId, PageMessage message)>;

}  // namespace quillon
