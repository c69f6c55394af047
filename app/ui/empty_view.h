// A page's empty view: a round glass badge on the glass shadow, with an icon,
// over a centred message, and an optional control under it. After a failed load the icon
// and the message are in the warning colour. It fills what it is given and
// keeps its column in the middle.
//
//   auto *view = new EmptyView(u"ordersEmpty"_s, icons::receiptLong, L()->shopOrdersEmpty(), failed);
//   // its message is the TextView "ordersEmptyMessage"; view->badge() is the circle
//   auto *again = new TextButton(L()->shopRefresh());
//   auto *plans = new EmptyView(u"plansEmpty"_s, icons::inbox, message, failed, again);
#pragma once

#include "ui/icons.h"

#include <QString>
#include <QWidget>

namespace quillon {

class EmptyView : public QWidget {
 public:
  static constexpr int kBadge = 74;  // the circle's diameter
  static constexpr int kIcon = 34;

  // `name` is the view's objectName; its message is `name` + "Message".
  EmptyView(const QString &name, Icon icon, const QString &message, bool failed, QWidget *action = nullptr,
            QWidget *parent = nullptr);

  QWidget *badge() const { return badge_; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QWidget *badge_ = nullptr;
};

}  // namespace quillon
