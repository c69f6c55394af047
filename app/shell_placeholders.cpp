#include "shell_placeholders.h"

#include "airport_api.h"
#include "airport_gateway.h"
#include "core/async.h"
#include "core/clock.h"
#include "l10n/loc.h"
#include "model_text.h"
#include "net/portal_api.h"
#include "services/auth.h"
#include "store.h"
#include "ui/bottom_sheet.h"
#include "ui/controls.h"
#include "ui/text.h"
#include "ui/tokens.h"

#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace quillon {

PlaceholderPage::PlaceholderPage(std::function<QString()> title, QWidget *parent)
    : QWidget(parent), title_(std::move(title)) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->addStretch(1);
  label_ = new TextView(title_(), TextStyle{22, 800}, this);
  label_->setAlignment(Qt::AlignHCenter);
  column->addWidget(label_);
  column->addStretch(1);
}

QString PlaceholderPage::title() const { return title_(); }

void PlaceholderPage::changeEvent(QEvent *event) {
  if (event->type() == QEvent::LanguageChange) label_->setText(title_());
  QWidget::changeEvent(event);
}

HomePage::HomePage(const BrandConfig &, std::function<void()>, VpnController *, RegisterSubUpdateHook,
                   std::function<void()>, QWidget *parent)
    : PlaceholderPage([] { return L()->navHome(); }, parent) {}

NodesPage::NodesPage(std::function<void()>, VpnController *, SubUpdateCallback, QWidget *parent)
    : PlaceholderPage([] { return L()->navNodes(); }, parent) {}

SettingsPage::SettingsPage(const BrandConfig &, std::function<void()>, VpnController *, QWidget *parent)
    : PlaceholderPage([] { return L()->navSettings(); }, parent) {}

SubscriptionPage::SubscriptionPage(const BrandConfig &, IntNotifier *, VpnController *, SubUpdateCallback,
                                   RenewCallback, std::function<void()>, std::function<void()>, QWidget *parent)
    : PlaceholderPage([] { return L()->navSubscription(); }, parent) {}

PlansPage::PlansPage(qint64, QWidget *parent) : PlaceholderPage([] { return L()->navPlans(); }, parent) {}

OrdersPage::OrdersPage(QWidget *parent) : PlaceholderPage([] { return L()->navOrders(); }, parent) {}

// ---------------------------------------------------------------- LoginScreen

LoginScreen::LoginScreen(const BrandConfig &, std::function<void()> onLoggedIn, QWidget *parent)
    : PlaceholderPage([] { return L()->authLoginButton(); }, parent), onLoggedIn_(std::move(onLoggedIn)) {
  auto *column = qobject_cast<QVBoxLayout *>(layout());
  email_ = new QLineEdit(qEnvironmentVariable("QUILLON_DEMO_EMAIL"), this);
  email_->setPlaceholderText(L()->authFieldEmail());
  email_->setObjectName(QStringLiteral("email"));
  password_ = new QLineEdit(qEnvironmentVariable("QUILLON_DEMO_PASSWORD"), this);
  password_->setPlaceholderText(L()->authFieldPassword());
  password_->setEchoMode(QLineEdit::Password);
  password_->setObjectName(QStringLiteral("password"));
  error_ = new TextView(QString(), TextStyle{13, 400, 0, 0, kDanger}, this);
  error_->setAlignment(Qt::AlignHCenter);
  auto *button = new FilledButton(L()->authLoginButton(), this);
  connect(button, &QAbstractButton::clicked, this, [this] { spawn(signIn()); });
  for (QWidget *w : std::initializer_list<QWidget *>{email_, password_, button}) w->setMaximumWidth(320);
  const int at = column->count() - 1;
  column->insertSpacing(at, 16);
  column->insertWidget(at + 1, email_, 0, Qt::AlignHCenter);
  column->insertWidget(at + 2, password_, 0, Qt::AlignHCenter);
  column->insertWidget(at + 3, button, 0, Qt::AlignHCenter);
  column->insertWidget(at + 4, error_);
  // The demonstration signs in on its own once the screen has been seen.
  if (qEnvironmentVariable("QUILLON_DEMO_SIGN_IN") == u"1" && !email_->text().isEmpty()) {
    Timer::singleShot(Millis(1500), this, [this] { spawn(signIn()); });
  }
}

QCoro::Task<bool> LoginScreen::signIn() {
  if (busy_) co_return false;
  busy_ = true;
  const QString email = text::trimmed(email_->text());
  const std::vector<std::pair<QString, QString>> fields{{QStringLiteral("email"), email},
                                                        {QStringLiteral("password"), password_->text()}};
  QMap<QString, QString> headers;
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
  const QString body = Auth::_form(fields);
  const PanelAnswer answer = co_await guarded(
      this, AirportGateway::instance().request(PortalApi::signin(), headers, QStringLiteral("POST"), body));
  QString token;
  if (const std::optional<Json> decoded = text::parseObject(answer.body)) {
    const auto data = decoded->find("data");
    if (data != decoded->end() && data->is_object()) {
      for (const char *key : {"auth_data", "token"}) {
        const auto t = data->find(key);
        if (t != data->end() && t->is_string() && !t->get<std::string>().empty()) {
          token = QString::fromStdString(t->get<std::string>());
          break;
        }
      }
    }
  }
  if (token.isEmpty()) {
    busy_ = false;
    error_->setText(L()->authErrLoginFailed(answer.status, QString()));
    co_return false;
  }
  co_await guarded(this, Store::saveAuth(token, email));
  busy_ = false;
  if (onLoggedIn_) onLoggedIn_();
  co_return true;
}

// ---------------------------------------------------------------- period picker

QCoro::Task<std::optional<QString>> showPlanPeriodPicker(QWidget *context, Plan plan, QString title, QString subtitle,
                                                         QString lastPeriod) {
  QStringList keys;
  for (const auto &[key, cents] : plan.prices) keys.append(key);
  if (keys.removeAll(lastPeriod) > 0) keys.prepend(lastPeriod);
  const QString heading = title.isEmpty() ? plan.name : title;
  const std::function<QWidget *(RouteHandle<QString>)> build = [=](RouteHandle<QString> h) -> QWidget * {
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(20, 18, 20, 18);
    column->addWidget(new TextView(heading, TextStyle{17, 800}, box));
    if (!subtitle.isEmpty()) column->addWidget(new TextView(subtitle, TextStyle{13, 400, 0, 0, kInkFaint}, box));
    for (const QString &key : keys) {
      QString label = periodLabel(key);
      if (label.isEmpty()) label = key;
      if (key == lastPeriod) label += QStringLiteral("  ·  ") + L()->meRenewSameAsLast();
      auto *row = new TextButton(label, box);
      row->setObjectName(key);
      QObject::connect(row, &QAbstractButton::clicked, box, [h, key] { h.close(key); });
      column->addWidget(row);
    }
    return box;
  };
  co_return co_await showBottomSheet<QString>(context, build);
}

}  // namespace quillon
