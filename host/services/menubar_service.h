// bridge/menubar: the menu-bar menu, here a tray icon's menu, built from the
// labels the app sends and showing the state it reports. Its connect or
// disconnect item calls the app's `toggle`.
#pragma once

#include "host_endpoint.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace quillon {

class MenubarService : public QObject {
  Q_OBJECT

 public:
  // `endpoint` must outlive this service.
  MenubarService(HostEndpoint &endpoint, QString appName, QObject *parent = nullptr);
  ~MenubarService() override;

  // Serves setState and labels (replacing handlers installed earlier).
  void install();
  // What "open window" and "quit" do; nothing by default.
  void setOpenWindow(std::function<void()> fn) { openWindow_ = std::move(fn); }
  void setQuit(std::function<void()> fn) { quit_ = std::move(fn); }

  // The menu, built whether or not a tray shows it.
  QMenu *menu() const { return menu_.get(); }
  bool trayShown() const { return tray_ != nullptr; }

  // A label as the app last sent it with "{app}" filled in; "" when it sent
  // none under that key. Also for the host's own dialogs (helper install).
  QString label(QStringView key) const { return labels_.value(key.toString()); }
  QString status() const { return status_; }
  QString node() const { return node_; }
  bool ready() const { return ready_; }
  bool reconnectWork() const { return reconnectWork_; }

  // The user picked connect or disconnect: ask the app, when it is ready.
  void toggle();

 private:
  void applyState(const HostValue &args);
  void applyLabels(const HostValue &args);
  void refresh();
  QString text(QStringView key) const;

  HostEndpoint &endpoint_;
  QString appName_;
  QHash<QString, QString> labels_;
  QString status_;
  QString node_;
  bool ready_ = false;
  bool reconnectWork_ = false;
  std::function<void()> openWindow_;
  std::function<void()> quit_;

  std::unique_ptr<QMenu> menu_;
  QAction *statusAction_ = nullptr;
  QAction *nodeAction_ = nullptr;
  QAction *toggleAction_ = nullptr;
  QAction *openWindowAction_ = nullptr;
  QAction *quitAction_ = nullptr;
  QSystemTrayIcon *tray_ = nullptr;
};

}  // namespace quillon
