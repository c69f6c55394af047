// The Subscription and Orders pages against the panel stand-in: the account
// flows' fixture (one signed-in account with a plan, a shop, a window, the
// flows' dialogs) with the kit's camera, pictures going to build/screens/subs.
#pragma once

#include "flows_fixture.h"
#include "kit_fixture.h"

#include "l10n/loc.h"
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
  // Lets the panel answer while virtual time stands.
  void settle(Millis real = Millis(200)) {
    pumpUntil([] { return false; }, real);
    drainEvents();
  }
};

}  // namespace quillon::testkit
