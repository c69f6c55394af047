// The layout sweep: every screen a user meets (the sign-in screen, the six
// pages of the shell, the sheets and the rule editor) at five window sizes, in
// one language per test case, against the panel stand-in's demo account. Each
// screen at each size must keep every widget inside its parent (a scroll
// area's content only inside its width), no two sibling controls overlapping,
// no text cut where the cut hides a digit or a title, and fit the window's
// smallest size. A failure writes build/screens/sweep/<screen>-<size>-<lang>.png
// with the findings outlined; English writes every picture (every language
// does with QUILLON_SWEEP_PICTURES=all).
#include "flows_fixture.h"
#include "kit_fixture.h"
#include "layout_audit.h"

#include "account/logout_flow.h"
#include "app_shell.h"
#include "auth_page.h"
#include "custom_rules_sheet.h"
#include "home_page.h"
#include "host_settings.h"
#include "l10n/loc.h"
#include "login_screen.h"
#include "panel_state.h"
#include "purchase_flow.h"
#include "services/vpn_controller.h"
#include "ui/auth_form.h"
#include "ui/page_header.h"
#include "ui/page_turn.h"
#include "ui/period_picker.h"
#include "ui/side_nav.h"
#include "ui/snack_bar.h"
#include "ui/toasts.h"

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::DrawnText;
using testkit::LayoutAudit;
using testkit::LayoutFinding;

// Where QTest sends keys to the widget with the keyboard's focus, as a user's go.
QWidget *const kFocused = nullptr;

struct Size {
  int w;
  int h;
  QString name() const { return QStringLiteral("%1x%2").arg(w).arg(h); }
};
const std::vector<Size> kSizes{{360, 640}, {400, 720}, {760, 600}, {1080, 720}, {1440, 900}};
// The language whose every picture is written, failing or not.
const QString kPictureLanguage = QStringLiteral("en");

struct Screen {
  QString name;
  std::function<void()> open;  // from the shell with nothing over it
};

class SweepFixture : public testkit::KitTestOn<testkit::FlowTest> {
 protected:
  SweepFixture() {
    area = QStringLiteral("sweep");
    LogoutFlow::resetForTesting();
    PageTurnSwitcher::setInTestForTesting(true);
    VpnController::setClockMeasureForTesting([]() -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; });
    panel.edit([](panel::State &s) {
      panel::seedDemo(s);
      panel::Order unpaid;
      unpaid.tradeNo = "2024000000000002";
      unpaid.email = panel::kDemoEmail;
      unpaid.planId = 1;
      unpaid.period = "quarter_price";
      unpaid.totalAmount = 4000;
      unpaid.createdAt = s.now() - 600;
      s.orders.push_back(unpaid);
      return 0;
    });
    finish(Store::clearAuth());
    window.hide();
    window.setMinimumSize(HostSettings{}.minWindowSize);
    window.resize(1080, 720);
  }
  ~SweepFixture() override {
    while (top() != nullptr) top()->dismiss();
    drainEvents();
    delete app;
    drainEvents();
    localeNotifier().setValue(std::nullopt);
    VpnController::setClockMeasureForTesting(nullptr);
    PageTurnSwitcher::setInTestForTesting(std::nullopt);
    LogoutFlow::resetForTesting();
  }

  void useLanguage(const QString &tag) {
    localeNotifier().setValue(AppLocale::parse(tag));
    drainEvents();
  }

  MainShell *shell() { return app ? qobject_cast<MainShell *>(app->gate()->page()) : nullptr; }
  HomePage *home() { return shell() ? qobject_cast<HomePage *>(shell()->page(0)) : nullptr; }

  // The app in the window on the sign-in screen.
  LoginScreen *startSignedOut() {
    app = appInWindow();
    window.show();
    LoginScreen *login = nullptr;
    waitFor([&] { return (login = qobject_cast<LoginScreen *>(app->gate()->page())) != nullptr; });
    return login;
  }

  // Signs in as the demo account and waits until every page has its data.
  void signIn(LoginScreen *login) {
    login->emailEdit()->setText(QString::fromLatin1(panel::kDemoEmail));
    login->passwordEdit()->setText(QString::fromLatin1(panel::kDemoPassword));
    login->loginButton()->click();
    ASSERT_TRUE(waitFor([&] { return shell() != nullptr; }));
    VpnController *vpn = shell()->controller();
    ASSERT_TRUE(waitFor([&] {
      pass(Millis(50));
      return vpn->session != nullptr && !vpn->nodes.isEmpty();
    }));
    for (int tab = 1; tab < MainShell::kTabs; ++tab) shell()->goTab(tab);
    ASSERT_TRUE(waitFor([&] {
      pass(Millis(50));
      return window.findChild<QWidget *>(QStringLiteral("planCard:2")) != nullptr &&
             window.findChild<QWidget *>(QStringLiteral("order:2024000000000002")) != nullptr;
    }));
    shell()->goTab(0);
    closeRoutes();
  }

  // The reset page as a user leaves it after asking for a code: the e-mail
  // typed into its field and the code sent.
  void openReset(LoginScreen *login) {
    panel.edit([](panel::State &s) {
      if (s.account(kResetEmail) == nullptr) s.addAccount(kResetEmail, "password1");
      return 0;
    });
    resizeTo(kSizes.front());
    QApplication::setActiveWindow(&window);
    QTest::mouseClick(login->forgotLink(), Qt::LeftButton);
    AuthPage *page = nullptr;
    ASSERT_TRUE(waitFor([&] {
      pass(Millis(50));
      return (page = window.findChild<AuthPage *>()) != nullptr;
    }));
    pass(Millis(400));
    QLineEdit *email = page->field(QStringLiteral("authEmail"))->edit();
    QTest::mouseClick(email, Qt::LeftButton);
    email->clear();
    QTest::keyClicks(kFocused, QString::fromLatin1(kResetEmail));
    QTest::mouseClick(page->findChild<SendCodeButton *>(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
      pass(Millis(50));
      return page->findChild<SendCodeButton *>()->cooldown() > 0;
    })) << email->text().toStdString()
        << " / " << page->error().toStdString();
    // "Code sent" goes; the cooldown runs on.
    pass(SnackBar::kShowFor + Millis(500));
  }

  static constexpr const char *kResetEmail = "ilker@example.test";

  void closeRoutes() {
    for (OverlayRoute *r = top(); r != nullptr; r = top()) r->dismiss();
    pass(Millis(400));
  }

  std::vector<Screen> shellScreens() {
    std::vector<Screen> out;
    const QStringList pages{QStringLiteral("home"),  QStringLiteral("nodes"),  QStringLiteral("subscription"),
                            QStringLiteral("plans"), QStringLiteral("orders"), QStringLiteral("settings")};
    for (int tab = 0; tab < MainShell::kTabs; ++tab) out.push_back({pages[tab], [this, tab] { shell()->goTab(tab); }});
    out.push_back({QStringLiteral("node-sheet"), [this] {
                     shell()->goTab(0);
                     spawn(home()->_openNodeSheet());
                   }});
    out.push_back({QStringLiteral("rules-sheet"), [this] {
                     shell()->goTab(0);
                     spawn(home()->_openRules());
                   }});
    out.push_back({QStringLiteral("rule-editor"), [this] {
                     spawn(showRuleEditor(shell(), std::nullopt, {}));
                     pass(Millis(50));
                     // With the error line, the longest the dialog gets.
                     if (auto *save = inTop<QAbstractButton>(QStringLiteral("ruleSave"))) save->click();
                   }});
    out.push_back({QStringLiteral("period-sheet"), [this] { spawn(showPlanPeriodPicker(shell(), proPlan())); }});
    out.push_back(
        {QStringLiteral("confirm-sheet"), [this] {
           spawn(PurchaseFlow::_confirmOrder(QPointer<QWidget>(shell()), proPlan(), QStringLiteral("half_year_price")));
         }});
    out.push_back({QStringLiteral("method-sheet"), [this] {
                     const QList<Json> methods = {Json{{"id", 1}, {"name", "在线支付"}},
                                                  Json{{"id", 2}, {"name", "余额支付"}},
                                                  Json{{"id", 3}, {"name", "支付 App"}}};
                     spawn(PurchaseFlow::pickPaymentMethod(QPointer<QWidget>(shell()), methods, {},
                                                           L()->shopPickAnotherPayment()));
                   }});
    return out;
  }

  static Plan proPlan() {
    Plan plan;
    plan.id = 2;
    plan.name = QStringLiteral("畅游 Pro");
    plan.prices = {{QStringLiteral("month_price"), 2500},
                   {QStringLiteral("half_year_price"), 13800},
                   {QStringLiteral("year_price"), 25800},
                   {QStringLiteral("two_year_price"), 48000}};
    return plan;
  }

  // The titles no cut may hide: the navigation's, and every page header's
  // title and the line under it that says what the page is for.
  QSet<QString> titles() {
    QSet<QString> out;
    for (const auto &item : MainShell::navItems()) out.insert(item.second());
    for (PageHeader *h : window.findChildren<PageHeader *>()) {
      out.insert(h->titleView()->text());
      out.insert(h->subtitleView()->text());
    }
    out.insert(L()->rulesTitle());
    out.insert(L()->rulesAddTitle());
    out.insert(L()->shopPickPaymentTitle());
    out.insert(L()->shopConfirmOrderTitle());
    return out;
  }

  // Checks the window as it stands; writes the picture on a failure or in the
  // picture language.
  void audit(const QString &screen, const Size &size, const QString &lang) {
    const QString where = screen + u'-' + size.name() + u'-' + lang;
    LayoutAudit rules;
    rules.titles = titles();
    const QImage picture = LayoutAudit::paintAll(&window, 1);
    QList<LayoutFinding> found;
    for (const LayoutFinding &f : rules.run(&window)) {
      ADD_FAILURE() << where.toStdString() << ": " << f.what.toStdString();
      found.append(f);
    }

    // The window's smallest size holds the app, and the app took the size it was given.
    const QSize least = HostSettings{}.minWindowSize;
    const QSize needs = app->minimumSizeHint().expandedTo(app->minimumSize());
    EXPECT_LE(needs.width(), least.width()) << where.toStdString();
    EXPECT_LE(needs.height(), least.height()) << where.toStdString();
    EXPECT_EQ(window.size(), QSize(size.w, size.h)) << where.toStdString();

    if (found.isEmpty() && lang != kPictureLanguage && qgetenv("QUILLON_SWEEP_PICTURES") != "all") return;
    EXPECT_TRUE(LayoutAudit::marked(picture, &window, found).save(dir + u'/' + where + QStringLiteral(".png")));
  }

  struct FocusShown {
    int pixels;
    int needed;
  };
  // How much of `w` and its surroundings change with its keyboard focus, at a
  // contrast of 3:1 or more; it has the focus when called and keeps it.
  FocusShown focusShown(QWidget *w) {
    // A field in a frame of its own is shown focused by that frame: the
    // widget whose focus it stands for.
    const QWidget *shownBy = w;
    for (QWidget *p = w->parentWidget(); p != nullptr; p = p->parentWidget())
      if (p->focusProxy() == w) shownBy = p;
    const QRect area = (shownRectIn(&window, shownBy).adjusted(-16, -16, 16, 16)) & window.rect();
    pass(Millis(400));  // a ring that fades in
    const QImage with = window.grab(area).toImage();
    w->clearFocus();
    pass(Millis(400));
    const QImage without = window.grab(area).toImage();
    w->setFocus(Qt::TabFocusReason);
    pass(Millis(50));
    const auto luminance = [](QRgb c) {
      const auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
      };
      return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
    };
    int pixels = 0;
    for (int y = 0; y < with.height() && y < without.height(); ++y)
      for (int x = 0; x < with.width() && x < without.width(); ++x) {
        const double a = luminance(with.pixel(x, y));
        const double b = luminance(without.pixel(x, y));
        if ((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05) >= 3) ++pixels;
      }
    const QRect r = shownRectIn(&window, shownBy);
    return {pixels, std::min(2 * (r.width() + r.height()) * 9 / 10, 400)};
  }

  void resizeTo(const Size &size) {
    window.resize(size.w, size.h);
    drainEvents();
    pass(Millis(100));
  }

  // `visit` on the sign-in screen, then on each screen of the shell as it
  // opens; nothing stands over the shell between two.
  // `signedIn` runs once every page has been built.
  void everyScreen(const std::function<void(const QString &)> &visit, const std::function<void()> &signedIn = {}) {
    LoginScreen *login = startSignedOut();
    ASSERT_NE(login, nullptr);
    visit(QStringLiteral("signin"));
    openReset(login);
    visit(QStringLiteral("reset"));
    closeRoutes();
    resizeTo(kSizes.back());
    signIn(login);
    ASSERT_NE(shell(), nullptr);
    if (signedIn) signedIn();
    for (const Screen &screen : shellScreens()) {
      screen.open();
      pass(Millis(900));
      visit(screen.name);
      closeRoutes();
    }
  }

  // The language's pictures of an earlier run go: what is there is this run's.
  static QString pictureDir(const QString &lang) {
    const QString dir = QStringLiteral(QUILLON_SCREENS_DIR) + QStringLiteral("/sweep");
    QDir().mkpath(dir);
    QDir d(dir);
    for (const QString &old : d.entryList({QStringLiteral("*-") + lang + QStringLiteral(".png")}, QDir::Files))
      d.remove(old);
    return dir;
  }

  QString dir;
  QuillonApp *app = nullptr;
};

class SweepTest : public SweepFixture, public ::testing::WithParamInterface<QString> {};

TEST_P(SweepTest, EveryScreenAtEverySize) {
  const QString lang = GetParam();
  dir = pictureDir(lang);
  useLanguage(lang);
  everyScreen([&](const QString &screen) {
    for (const Size &size : kSizes) {
      resizeTo(size);
      audit(screen, size, lang);
    }
  });
}

// Every stop of the keyboard's Tab order on every screen, narrow and wide,
// shows that it has the focus: with it and without it, the widget and what is
// around it (a field's frame) differ at 3:1 contrast or more over nine tenths
// of the length of its outline (a 1 px ring all round, short of round
// corners), or over 400 px where it marks a part of a larger control.
TEST_F(SweepFixture, EveryTabStopShowsItsFocus) {
  useLanguage(QStringLiteral("en"));
  const std::vector<Size> sizes{{1080, 720}, {360, 640}};
  const auto walk = [&](const QString &screen) {
    for (const Size &size : sizes) {
      resizeTo(size);
      QApplication::setActiveWindow(&window);
      const QString where = screen + u'-' + size.name();
      QSet<QWidget *> seen;
      QWidget *first = nullptr;
      QWidget *last = nullptr;
      for (int step = 0; step < 200; ++step) {
        QWidget *at = QApplication::focusWidget();
        QTest::keyClick(at != nullptr ? at : &window, Qt::Key_Tab);
        pass(Millis(50));
        QWidget *w = QApplication::focusWidget();
        // A list steps through its rows before Tab leaves it.
        if (w != nullptr && w == last) continue;
        if (w == nullptr || w == first) break;
        if (first == nullptr) first = w;
        if (seen.contains(w)) break;
        seen.insert(w);
        last = w;
        // A stop on a page is scrolled clear of the bottom bar that lies over the page's foot.
        if (GlassNavBar *bar = shell() != nullptr ? shell()->navBar() : nullptr;
            bar != nullptr && bar->isVisible() && shell()->isAncestorOf(w) && !bar->isAncestorOf(w)) {
          const QRect under = shownRectIn(&window, w) & QRect(bar->mapTo(&window, QPoint()), bar->size());
          if (!under.isEmpty())
            ADD_FAILURE() << where.toStdString() << ": " << LayoutAudit::describe(w).toStdString() << " lies "
                          << under.height() << " px under the bottom bar";
        }
        // A stop is brought into sight in every scroll view that holds it.
        for (QWidget *p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
          auto *area = qobject_cast<QAbstractScrollArea *>(p);
          if (area == nullptr || !area->viewport()->isAncestorOf(w)) continue;
          const QRect r(w->mapTo(area->viewport(), QPoint()), w->size());
          const QRect view = area->viewport()->rect();
          const bool inSight =
              r.height() <= view.height() ? r.top() >= view.top() && r.bottom() <= view.bottom() : r.intersects(view);
          if (!inSight)
            ADD_FAILURE() << where.toStdString() << ": " << LayoutAudit::describe(w).toStdString()
                          << " has the focus out of sight in " << LayoutAudit::describe(area).toStdString();
        }
        const FocusShown shown = focusShown(w);
        if (shown.pixels < shown.needed)
          ADD_FAILURE() << where.toStdString() << ": " << LayoutAudit::describe(w).toStdString()
                        << " shows its focus in " << shown.pixels << " of the " << shown.needed << " px it needs";
      }
      EXPECT_FALSE(seen.isEmpty()) << where.toStdString();
      // And the walk reaches every control shown on the screen (the route on
      // top when one is open), the ones scrolled out of sight too.
      QWidget *screenRoot = top() != nullptr ? static_cast<QWidget *>(top()) : &window;
      for (QWidget *w : screenRoot->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(&window) || !w->isEnabled() || (w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus ||
            w->focusProxy() != nullptr)
          continue;
        if (!seen.contains(w))
          ADD_FAILURE() << where.toStdString() << ": " << LayoutAudit::describe(w).toStdString()
                        << " is never reached by Tab";
      }
    }
  };
  // The pages are built in one language and walked in another, as after a
  // user's change of language: pages rebuilt for it keep their Tab order.
  everyScreen(walk, [&] {
    useLanguage(QStringLiteral("de"));
    pass(Millis(400));
  });
}

INSTANTIATE_TEST_SUITE_P(Languages, SweepTest,
                         ::testing::Values(QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
                                           QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("ru"),
                                           QStringLiteral("zh"), QStringLiteral("zh-Hant")),
                         [](const ::testing::TestParamInfo<QString> &info) {
                           return QString(info.param).replace(u'-', u'_').toStdString();
                         });

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// A painted label that cuts its text as the kit's painted labels do.
class PaintedLabel : public QWidget {
 public:
  PaintedLabel(QString text, QWidget *parent) : QWidget(parent), text_(std::move(text)) {}
  QString text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.drawText(rect(), elideLine(this, QFontMetricsF(font()), text_, width()));
  }

 private:
  QString text_;
};

// Each invariant on a window made to break it, and nothing on a sound one.
TEST(LayoutAuditTest, FindsWhatBreaksEachRule) {
  QWidget window;
  window.resize(300, 200);
  auto *box = new QWidget(&window);
  box->setGeometry(10, 10, 200, 100);
  auto *inside = new QPushButton(QStringLiteral("ok"), box);
  inside->setGeometry(0, 0, 80, 30);
  window.show();
  LayoutAudit audit;
  audit.titles = {QStringLiteral("Subscription")};
  LayoutAudit::paintAll(&window, 1);
  EXPECT_TRUE(audit.run(&window).isEmpty());

  auto *leaving = new QPushButton(QStringLiteral("out"), box);
  leaving->setGeometry(150, 80, 80, 30);
  leaving->show();
  auto *over = new QPushButton(QStringLiteral("over"), box);
  over->setGeometry(40, 10, 80, 30);
  over->show();
  // Texts let the pointer through; they still may not overlap.
  auto *caption = new TextView(QStringLiteral("caption"), TextStyle{14}, box);
  caption->setGeometry(100, 50, 80, 20);
  caption->show();
  auto *note = new TextView(QStringLiteral("note"), TextStyle{14}, box);
  note->setGeometry(150, 60, 40, 20);
  note->show();
  auto *cutDate = new TextView(QStringLiteral("Expires 2025-03-01"), TextStyle{14}, &window);
  cutDate->setMaxLines(1);
  cutDate->setGeometry(220, 10, 40, 20);
  cutDate->show();
  auto *cutWords = new TextView(QStringLiteral("Expires soon enough"), TextStyle{14}, &window);
  cutWords->setMaxLines(1);
  cutWords->setGeometry(220, 40, 40, 20);
  cutWords->show();
  auto *cutTitle = new PaintedLabel(QStringLiteral("Subscription"), &window);
  cutTitle->setGeometry(220, 70, 30, 20);
  cutTitle->show();
  auto *content = new QWidget;
  content->resize(400, 50);
  auto *scroll = new QScrollArea(&window);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(content);
  scroll->setGeometry(10, 120, 200, 60);
  scroll->show();
  drainEvents();

  LayoutAudit::paintAll(&window, 1);
  QStringList found;
  for (const LayoutFinding &f : audit.run(&window))
    found.append(LayoutFinding::kindName(f.kind) + u' ' + QString::fromLatin1(f.widget->metaObject()->className()));
  found.sort();
  EXPECT_EQ(found, (QStringList{QStringLiteral("cut QWidget"), QStringLiteral("cut quillon::TextView"),
                                QStringLiteral("outside QPushButton"), QStringLiteral("outside QWidget"),
                                QStringLiteral("overlap QPushButton"), QStringLiteral("overlap quillon::TextView")}))
      << found.join(u", ").toStdString();
}

// A label painted as the segmented bars paint theirs: centred in its box,
// wrapped, clipped to the box, at the size it is given.
class ClippedLabel : public QWidget {
 public:
  ClippedLabel(QString text, qreal size, QWidget *parent) : QWidget(parent), text_(std::move(text)), size_(size) {}

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setFont(appFont(size_, 500));
    p.setClipRect(rect());
    p.drawText(rect(), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text_);
  }

 private:
  QString text_;
  qreal size_;
};

// Text as painted: a word wider than its clipped box, a text below the least
// size, one entry of a row smaller than the others, and nothing on the sound ones.
TEST(LayoutAuditTest, FindsGlyphsCutTextTooSmallAndUnevenNeighbours) {
  QWidget window;
  window.resize(400, 200);
  auto *bar = new QWidget(&window);
  bar->setGeometry(0, 0, 400, 40);
  auto *wide = new ClippedLabel(QStringLiteral("Приложение"), 13, bar);
  wide->setGeometry(0, 0, 76, 20);
  auto *fits = new ClippedLabel(QStringLiteral("Порт"), 13, bar);
  fits->setGeometry(80, 0, 76, 20);
  auto *shrunk = new ClippedLabel(QStringLiteral("Сайт"), 12, bar);
  shrunk->setGeometry(160, 0, 76, 20);
  auto *tiny = new ClippedLabel(QStringLiteral("Tiny"), 8, &window);
  tiny->setGeometry(0, 60, 76, 20);
  auto *mark = new ClippedLabel(QStringLiteral("MARK"), 8, &window);
  mark->setGeometry(100, 60, 76, 20);
  // A title cut with "…" only once shrunk to the least size, and offered
  // whole in its tooltip and accessible name, as the kit cuts; and one cut
  // before it was shrunk.
  auto *pastFloor = new PaintedLabel(QStringLiteral("Subscriptions"), &window);
  pastFloor->setFont(appFont(kLeastTextSize));
  pastFloor->setAccessibleName(pastFloor->text());
  pastFloor->setGeometry(0, 120, 40, 20);
  auto *early = new PaintedLabel(QStringLiteral("Subscriptions"), bar);
  early->setFont(appFont(15));
  early->setGeometry(240, 0, 40, 20);
  window.show();
  drainEvents();
  LayoutAudit::paintAll(&window, 1);

  early->setAccessibleName(QStringLiteral("early"));
  wide->setAccessibleName(QStringLiteral("wide"));
  shrunk->setAccessibleName(QStringLiteral("shrunk"));
  tiny->setAccessibleName(QStringLiteral("tiny"));
  LayoutAudit audit;
  audit.smallTexts = {QStringLiteral("MARK")};
  audit.titles = {QStringLiteral("Subscriptions")};
  QStringList found;
  for (const LayoutFinding &f : audit.run(&window))
    found.append(LayoutFinding::kindName(f.kind) + u' ' + f.widget->accessibleName());
  found.sort();
  EXPECT_EQ(found, (QStringList{QStringLiteral("clipped wide"), QStringLiteral("cut early"),
                                QStringLiteral("small tiny"), QStringLiteral("uneven shrunk")}))
      << found.join(u", ").toStdString();
}

// A field whose text fits the width it shows yet is drawn scrolled, and
// neither a field with room to spare nor one whose text is longer than it.
TEST(LayoutAuditTest, FindsAFieldScrolledThoughItsTextFits) {
  QWidget window;
  window.resize(400, 100);
  auto *edit = new QLineEdit(&window);
  edit->setFrame(false);
  edit->setText(QStringLiteral("ilker@example.test"));  // the caret at its end
  edit->setGeometry(0, 0, 300, 30);
  window.show();
  drainEvents();
  LayoutAudit audit;
  const auto scrolled = [&] {
    LayoutAudit::paintAll(&window, 1);
    for (const LayoutFinding &f : audit.run(&window))
      if (f.kind == LayoutFinding::scrolled) return true;
    return false;
  };
  EXPECT_FALSE(scrolled()) << "room to spare";
  const QList<DrawnText> runs = LayoutAudit::drawnTexts(&window);
  ASSERT_EQ(runs.size(), 1);
  // Narrowed until the text fills the width the field shows but for a pixel:
  // the field's own margins for the caret scroll it by a few.
  const qreal spare = runs[0].clip.width() - runs[0].box.width();
  edit->resize(300 - qFloor(spare) + 1, 30);
  drainEvents();
  EXPECT_TRUE(scrolled()) << "fits but scrolled";
  edit->resize(80, 30);
  drainEvents();
  EXPECT_FALSE(scrolled()) << "longer than the field";
}

// The narrow bottom bar lies over the page area; what the page holds at its
// end must stand clear of it once scrolled there.
TEST(LayoutAuditTest, TheBottomBarMayCoverThePageButNotItsEnd) {
  QWidget window;
  window.resize(300, 300);
  auto *content = new QWidget;
  content->resize(280, 600);
  auto *last = new QPushButton(QStringLiteral("last"), content);
  auto *scroll = new QScrollArea(&window);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(content);
  scroll->setGeometry(0, 0, 300, 300);
  auto *bar = new GlassNavBar({{MainShell::navItems()[0].first, MainShell::navItems()[0].second}}, &window);
  bar->setGeometry(0, 300 - GlassNavBar::kRowHeight, 300, GlassNavBar::kRowHeight);
  window.show();
  LayoutAudit audit;
  const auto found = [&] {
    QStringList out;
    for (const LayoutFinding &f : audit.run(&window)) out.append(f.what);
    return out;
  };

  last->setGeometry(10, 600 - 30 - 80, 80, 30);  // the bar's room left below it
  drainEvents();
  EXPECT_TRUE(found().isEmpty()) << found().join(u'\n').toStdString();
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0) << "the scroll is put back";

  last->setGeometry(10, 600 - 40, 80, 30);
  drainEvents();
  const QStringList under = found();
  ASSERT_EQ(under.size(), 1) << under.join(u'\n').toStdString();
  EXPECT_TRUE(under[0].contains(u"beneath the bottom bar")) << under[0].toStdString();
}

}  // namespace
}  // namespace quillon
