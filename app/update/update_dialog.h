// The two dialogs of a found update: the plain one that sends the user to the
// download page, and the in-app one that drives the update flow and follows
// its state.
//
//   co_await showInAppUpdateDialog(view, config, url, forced, connected, note, u"1.4.2"_s);
//   co_await showPlainUpdateDialog(view, u"1.4.2"_s, url, note, forced);
#pragma once

#include "brand_config.h"
#include "ui/glass_dialog.h"
#include "update/update_flow.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

namespace quillon {

// Opens an http or https URL in the browser; anything else, a text that does
// not parse and a failure to open are ignored. True when it was handed on.
bool openUpdateUrl(const QString &text);
// Tests: where openUpdateUrl hands URLs (nullptr: the desktop's browser).
void setUpdateUrlOpenerForTesting(std::function<void(const QUrl &)> opener);

// The text the dialog shows for a failure kind.
QString updateFailureText(const QString &kind);
// Whether a retry can help with a failure kind.
bool updateFailureRetryable(const QString &kind);

// Completes when the dialog closes; a forced one stays until the app quits.
QCoro::Task<> showPlainUpdateDialog(QWidget *view, QString version, QString url, QString note, bool forced);

// Lets the flow show the last swap's failure, opens the dialog and resets the
// flow once it closes (also when it failed).
QCoro::Task<> showInAppUpdateDialog(QWidget *view, BrandConfig config, QString url, bool forced,
                                    InAppUpdate::ConnectedTest connected, QString note, QString version);

// The in-app dialog: rebuilt from the flow's state whenever it changes.
class InAppUpdateDialog : public GlassDialog {
  Q_OBJECT
 public:
  struct Offer {
    BrandConfig config;
    QString url;
    bool forced = false;
    InAppUpdate::ConnectedTest connected;
    QString note;
    QString version;
  };

  InAppUpdateDialog(InAppUpdate *flow, Offer offer, RouteHandle<bool> handle, QWidget *parent = nullptr);

  // Whether the scrim, Escape or back may close it now.
  bool closable() const;

 private:
  void rebuild();
  QWidget *phasePart(const UpdateFlowState &state) const;
  QList<QWidget *> actionsFor(const UpdateFlowState &state);

  InAppUpdate *flow_;
  Offer offer_;
  RouteHandle<bool> handle_;
};

}  // namespace quillon
