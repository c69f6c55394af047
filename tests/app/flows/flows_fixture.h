// The account flows against the panel stand-in: one signed-in account with a
// plan, a shop with three plans, a window for the flows' dialogs and sheets,
// the page's messages, a recording link opener, and the fake host's tunnel.
// Virtual time stands still unless a test moves it; the panel answers over
// real loopback sockets meanwhile.
#pragma once

#include "account_fixture.h"
#include "app_shell.h"
#include "fake_tunnel.h"
#include "l10n/loc.h"
#include "purchase_flow.h"
#include "theme.h"
#include "ui/glass_dialog.h"
#include "ui/motion.h"
#include "ui/navigator.h"
#include "ui/system_appearance.h"
#include "website_entry.h"

#include <QAbstractButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>
#include <vector>

namespace quillon::testkit {

struct Message {
  QString text;
  bool error = false;
  bool success = false;
};

class FlowTest : public AccountTest {
 protected:
  FlowTest() {
    before_ = SystemAppearance::install(&desktop);
    Motion::resetForTesting();
    Theme::install(0xFFA8321F);
    PurchaseFlow::resetForTesting();
    setL(lookupAppLoc(AppLocale::parse(QStringLiteral("en"))));
    panel.edit([](panel::State &s) {
      s.plans.push_back(shopEntry(1, "Basic", {{"month_price", 1500}, {"year_price", 15000}}));
      s.plans.push_back(shopEntry(2, "Solo", {{"quarter_price", 3900}}));
      s.plans.push_back(shopEntry(3, "Old", {{"month_price", 900}}, false));
      return 0;
    });
    setMethods({payMethod(1, "Card", "refuse", "通道维护中")});
    WebsiteEntry::setOpener([this](QString url) -> QCoro::Task<bool> {
      opened.append(url);
      co_return openerAnswer;
    });
    window.resize(800, 600);
    window.show();
  }
  ~FlowTest() override {
    for (OverlayRoute *r = top(); r != nullptr; r = top()) r->dismiss();
    drainEvents();
    WebsiteEntry::setOpener(nullptr);
    PurchaseFlow::resetForTesting();
    setL(nullptr);
    Motion::resetForTesting();
    SystemAppearance::install(before_);
  }

  void setMethods(std::vector<panel::PayMethod> methods) {
    panel.edit([&](panel::State &s) {
      s.methods = std::move(methods);
      return 0;
    });
  }

  PageMessage recorder() {
    return [this](const QString &text, MessageFlags f) { messages.push_back({text, f.error, f.success}); };
  }
  QStringList texts() const {
    QStringList out;
    for (const Message &m : messages) out.append(m.text);
    return out;
  }
  QStringList errors() const {
    QStringList out;
    for (const Message &m : messages)
      if (m.error) out.append(m.text);
    return out;
  }
  bool said(const QString &text) const { return texts().contains(text); }

  OverlayRoute *top() {
    OverlayNavigator *nav = OverlayNavigator::find(&window);
    return nav ? nav->top() : nullptr;
  }
  // A widget of the route on top, by object name.
  template <typename W = QWidget>
  W *inTop(const QString &name) {
    OverlayRoute *r = top();
    return r ? r->findChild<W *>(name) : nullptr;
  }
  // The top dialog's action with this label.
  GlassDialogAction *action(const QString &label) {
    OverlayRoute *r = top();
    if (!r) return nullptr;
    for (GlassDialogAction *a : r->findChildren<GlassDialogAction *>())
      if (a->text() == label) return a;
    return nullptr;
  }
  bool waitFor(const std::function<bool()> &done) { return pumpUntil(done, Millis(15000)); }
  template <typename W = QWidget>
  W *waitTop(const QString &name) {
    W *found = nullptr;
    waitFor([&] { return (found = inTop<W>(name)) != nullptr; });
    return found;
  }
  void press(const QString &name) {
    QWidget *w = waitTop(name);
    ASSERT_NE(w, nullptr) << "no " << name.toStdString() << " on top";
    if (auto *b = qobject_cast<QAbstractButton *>(w)) {
      b->click();
    } else {
      QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
    drainEvents();
  }
  void choose(const QString &label) {
    GlassDialogAction *a = nullptr;
    waitFor([&] { return (a = action(label)) != nullptr; });
    ASSERT_NE(a, nullptr) << "no action " << label.toStdString();
    a->click();
    drainEvents();
  }
  // The whole app on the panel's base, filling the window; the caller owns it.
  QuillonApp *appInWindow() {
    BrandConfig config;
    config.appName = QStringLiteral("Quillon");
    config.apiBases = {base};
    auto *app = new QuillonApp(config, &window);
    auto *l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(app);
    return app;
  }
  // Moves virtual time in small steps, letting sockets answer in between.
  void pass(Millis total, Millis step = Millis(50)) {
    for (Millis done{0}; done < total; done += step) {
      advance(step);
      pumpUntil([] { return false; }, Millis(2));
    }
  }

  static panel::PayMethod payMethod(int id, std::string name, std::string kind, std::string message = {},
                                    std::string link = {}) {
    panel::PayMethod m;
    m.id = id;
    m.name = std::move(name);
    m.kind = std::move(kind);
    m.message = std::move(message);
    m.link = std::move(link);
    return m;
  }
  static panel::Plan shopEntry(int id, std::string name, panel::json prices, bool sell = true) {
    panel::Plan p;
    p.id = id;
    p.name = std::move(name);
    p.transferEnable = 100;
    p.prices = std::move(prices);
    p.sell = sell;
    return p;
  }
  static Plan shopPlan(qint64 id, QString name, std::vector<std::pair<QString, qint64>> prices) {
    Plan p;
    p.id = id;
    p.name = std::move(name);
    p.prices = std::move(prices);
    return p;
  }
  // Creates an unpaid order of plan 1 for the account, as the panel would.
  std::string unpaidOrder(int64_t createdAt) {
    return panel.edit([&](panel::State &s) {
      panel::Order o;
      o.tradeNo = "T" + std::to_string(createdAt);
      o.email = kEmail;
      o.planId = 1;
      o.period = "month_price";
      o.totalAmount = 1500;
      o.createdAt = createdAt;
      s.orders.push_back(o);
      return o.tradeNo;
    });
  }
  int orderStatus(const std::string &tradeNo) {
    return panel.edit([&](panel::State &s) { return s.order(tradeNo) ? s.order(tradeNo)->status : -1; });
  }
  // The account's balance at the panel, in cents: what a balance ("paid")
  // payment takes the order's amount from, or is refused by.
  void setBalance(int64_t cents) {
    panel.edit([&](panel::State &s) {
      s.account(kEmail)->balance = cents;
      return 0;
    });
  }
  int64_t balance() {
    return panel.edit([&](panel::State &s) { return s.account(kEmail)->balance.get<int64_t>(); });
  }

  FixedAppearance desktop;
  QWidget window;
  std::vector<Message> messages;
  QStringList opened;
  bool openerAnswer = true;
  FakeTunnel tunnel{host};

 private:
  SystemAppearance *before_ = nullptr;
};

}  // namespace quillon::testkit
