// The Subscription and Orders pages against the panel stand-in: the account
// flows' fixture (one signed-in account with a plan, a shop, a window, the
// flows' dialogs) with the kit's camera, pictures going to build/screens/subs.
#pragma once

#include "flows_fixture.h"
#include "kit_fixture.h"

#include "l10n/loc.h"
#include "net_client.h"
#include "ui/text.h"
#include "ui/toasts.h"

#include <QAbstractButton>
#include <QTest>

namespace quillon::testkit {

class SubsTest : public KitTestOn<FlowTest> {
 protected:
  SubsTest() { area = QStringLiteral("subs"); }

  static void useLanguage(const QString &lang) { setL(lookupAppLoc(AppLocale(lang))); }

  // The shown widget of `root` with this objectName.
  template <typename W = QWidget>
  static W *shown(QWidget *root, const QString &name) {
    for (W *w : root->findChildren<W *>(name))
      if (w->isVisibleTo(root)) return w;
    return nullptr;
  }
  static QString toastText(ToastController *toasts) { return toasts->current() ? toasts->current()->text : QString(); }
  void click(QWidget *w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    drainEvents();
  }
  // Lets what was started run to its end while virtual time stands: the
  // event loop drained (a request asked for has left by then) and no request
  // on its way. Not while the panel holds one.
  void settle() {
    drainEvents();
    ASSERT_TRUE(pumpUntil([] { return httpAttemptsInFlight() == 0; }, Millis(15000))) << "a request never ended";
    drainEvents();
  }
};

}  // namespace quillon::testkit
