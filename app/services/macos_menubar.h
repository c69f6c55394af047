// Keeps the host's status menu and main menu in step with the tunnel state and
// the interface language, and runs the home screen's connect toggle when the
// user picks it in the menu bar.
//
//   auto toggle = MacMenuBar::makeToggle([this] { return onToggle(); });
//   MacMenuBar::attach(toggle);                     // home screen starts
//   MacMenuBar::setState(vpn->status, node);        // at every change notice
//   MacMenuBar::detach(toggle);                     // home screen goes away
//
// Sends are fire-and-forget: a missing or failing host is ignored.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

namespace quillon {

class MacMenuBar {
 public:
  MacMenuBar() = delete;

  // The toggle's identity is the pointer: detach only forgets the one attached.
  using Toggle = std::shared_ptr<const std::function<QCoro::Task<>()>>;
  static Toggle makeToggle(std::function<QCoro::Task<>()> fn);

  static constexpr qint64 kRepeatWindowMs = 2000;

  // Sends the state unless it repeats the last one within 2 s.
  static void setState(const QString &status, const QString &node);
  // Sends the labels when a text changed.
  static void syncLabels();
  static void attach(Toggle toggle);
  static void detach(const Toggle &toggle);

  // Set by the connection controller at every change notice.
  static bool reconnectWork();
  static void setReconnectWork(bool on);

  // Status-menu keys, then the 51 main-menu keys, with their current texts.
  static QList<std::pair<QString, QString>> labels();

  static void resetForTesting();
};

}  // namespace quillon
