/*
 * Shows one form for both registering an account and resetting a password, and runs the requests
 * behind it. Input goes from the fields through form() and validate() into submitTask(), whose
 * outcome leaves through pop() to the route that holds the page. State such as the error, the busy
 * flags and the cooldown lives in members, and refresh() turns it into what the widgets show.
 * Requests can outlast the page, so each task checks that it still exists after waiting, and a
 * submission also checks that its route has not ended.
 */
#include "auth_page.h"

#include "airport_api.h"
#include "airport_gateway.h"
#include "app_shell.h"
#include "core/async.h"
#include "l10n/loc.h"
#include "net/portal_api.h"
#include "store.h"
#include "ui/auth_form.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/navigator.h"
#include "ui/snack_bar.h"
#include "ui/text.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace quillon {

namespace {

// The page over the whole window, on the deep background.
class PageRoute final : public OverlayRoute {
 public:
  PageRoute() {
    setObjectName(QStringLiteral("authPageRoute"));
    setBarrier(kBgDeep);
  }

 protected:
  void layoutContent() override {
    if (content()) content()->setGeometry(rect());
  }
};

QWidget *gap(int height) {
  auto *w = new QWidget();
  w->setFixedHeight(height);
  return w;
}

// A row holding `child` after a gap, shown and hidden as one.
QWidget *spaced(int height, QWidget *child) {
  auto *row = new QWidget();
  auto *column = new QVBoxLayout(row);
  column->setContentsMargins(0, height, 0, 0);
  column->setSpacing(0);
  column->addWidget(child);
  return row;
}

// Counts characters outside the basic plane once, where QString::size() counts two UTF-16 units.
// Four such emoji have size 8 but count as 4 here.
int codePoints(const QString &text) { return static_cast<int>(text.toUcs4().size()); }

}  // namespace

// Default settings stand in until a configuration is known. Callers ask again on each use, so a
// later fetch takes effect without being passed around.
GuestConfig AuthPage::settings() { return GuestConfig::lastKnown().value_or(GuestConfig{}); }

// An empty result means the suffixes are not restricted, and refresh() hides the notice on it.
QString AuthPage::suffixHint(const GuestConfig &settings) {
  if (settings.emailSuffixes.isEmpty()) return {};
  return L()->authEmailSuffixHint(settings.emailSuffixes.join(u'、'));
}

// Returns the first failure only, or nothing when the form may be sent. Email, code and invite are
// judged trimmed, as submitTask() sends them; the passwords are compared and sent exactly as
// typed, spaces included.
std::optional<QString> AuthPage::validate(const AuthForm &f, AuthMode mode, const GuestConfig &settings) {
  const QString email = f.email.trimmed();
  if (email.isEmpty() || !email.contains(u'@')) return L()->authErrInvalidEmail();
  if (!settings.allowsEmail(email)) return L()->authErrEmailNotAllowed(suffixHint(settings));
  const bool needsCode = mode == AuthMode::reset || settings.emailCodeRequired;
  if (needsCode && f.code.trimmed().isEmpty()) return L()->authErrCodeRequired();
  if (codePoints(f.password) < kMinPasswordLength) return L()->authErrPasswordTooShort();
  if (f.repeat != f.password) return L()->authErrPasswordMismatch();
  if (mode == AuthMode::register_ && settings.inviteRequired && f.invite.trimmed().isEmpty())
    return L()->authErrInviteRequired();
  return std::nullopt;
}

// The widgets start without a parent and get one when a layout or container takes them in. The
// rows made by spaced() are kept as members where refresh() must hide a field together with the
// gap above it.
AuthPage::AuthPage(AuthMode mode, QWidget *parent)
    : QWidget(parent),
      mode_(mode),
      titleView_(new TextView(QString(), TextStyle{17, 800, 0.5})),
      suffixNotice_(new AuthNotice(QString())),
      suffixGap_(gap(18)),
      email_(new AuthField(L()->authFieldEmail(), icons::mailOutline)),
      sendCode_(new SendCodeButton()),
      code_(new AuthField(L()->authFieldEmailCode(), icons::markEmailRead)),
      password_(new AuthField(QString(), icons::lockOutline)),
      repeat_(new AuthField(L()->authFieldRepeatPassword(), icons::lockReset)),
      invite_(new AuthField(QString(), icons::redeem)),
      errorView_(new TextView(QString(), TextStyle{13, 500, 0, 1.5, kDanger})),
      submit_(new AuthPrimaryButton(mode == AuthMode::register_ ? L()->authSubmitRegister() : L()->authSubmitReset())) {
  setObjectName(QStringLiteral("authPage"));
  setAttribute(Qt::WA_StyledBackground, false);

  auto *outer = new QVBoxLayout(this);
  // The page covers the whole window; its bar stays clear of the title bar.
  outer->setContentsMargins(0, QuillonApp::kTopInset, 0, 0);
  outer->setSpacing(0);

  auto *bar = new QWidget();
  auto *barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 8, 16, 8);
  barRow->setSpacing(4);
  auto *back = new IconButton(icons::close, L()->cancel());
  back->setObjectName(QStringLiteral("authBack"));
  connect(back, &QAbstractButton::clicked, this, [this] { pop(std::nullopt); });
  barRow->addWidget(back);
  barRow->addWidget(titleView_, 1, Qt::AlignVCenter);
  titleView_->setMaxLines(1);
  titleView_->setText(title());
  outer->addWidget(bar);

  auto *column = new QWidget();
  auto *list = new QVBoxLayout(column);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(0);
  suffixNotice_->setObjectName(QStringLiteral("authSuffixNotice"));
  list->addWidget(suffixNotice_);
  list->addWidget(suffixGap_);

  email_->setObjectName(QStringLiteral("authEmail"));
  email_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  email_->setTrailing(sendCode_);
  connect(sendCode_, &QAbstractButton::clicked, this, [this] { _sendCode(); });
  list->addWidget(email_);

  code_->setObjectName(QStringLiteral("authCode"));
  code_->edit()->setInputMethodHints(Qt::ImhPreferNumbers | Qt::ImhNoPredictiveText);
  code_->setHelper(L()->authCodeHelperSpam());
  codeRow_ = spaced(14, code_);
  list->addWidget(codeRow_);

  password_->setObjectName(QStringLiteral("authPassword"));
  password_->setLabel(mode == AuthMode::register_ ? L()->authFieldSetPassword() : L()->authFieldNewPassword());
  password_->setObscured(true);
  list->addWidget(spaced(14, password_));

  repeat_->setObjectName(QStringLiteral("authRepeat"));
  repeat_->setObscured(true);
  // Enter submits from here in both modes, since the invite field below is hidden during a reset.
  repeat_->setOnSubmit([this] { _submit(); });
  list->addWidget(spaced(14, repeat_));

  invite_->setObjectName(QStringLiteral("authInvite"));
  invite_->edit()->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  invite_->setOnSubmit([this] { _submit(); });
  inviteRow_ = spaced(14, invite_);
  list->addWidget(inviteRow_);

  errorView_->setObjectName(QStringLiteral("authError"));
  errorView_->setAlignment(Qt::AlignHCenter);
  errorRow_ = spaced(14, errorView_);
  list->addWidget(errorRow_);

  submit_->setObjectName(QStringLiteral("authSubmit"));
  connect(submit_, &QAbstractButton::clicked, this, [this] { _submit(); });
  list->addWidget(spaced(24, submit_));

  outer->addWidget(new CenteredScroll(new ContentWidth(column, 440), QMargins(28, 8, 28, 40)), 1);

  cooldownTimer_ = new Timer(this);
  cooldownTimer_->setInterval(Millis(1000));
  // Each tick takes a second off and passes the rest to the button through refresh(). The tick
  // from 1 to 0 also stops the timer, and sendCodeTask() then accepts a new request.
  connect(cooldownTimer_, &Timer::timeout, this, [this] {
    cooldown_ = std::max(0, cooldown_ - 1);
    if (cooldown_ == 0) cooldownTimer_->stop();
    refresh();
  });

  // Comes after every row exists, because refresh() touches them all. The two tasks below may
  // change the page again once their answers arrive.
  refresh();
  spawn(loadSettings());
  spawn(fillStoredEmail());
}

AuthPage::~AuthPage() = default;

// Must agree with the rule in validate(): if they differed, the form could demand a code whose
// field is hidden.
bool AuthPage::needsCode() const { return mode_ == AuthMode::reset || settings().emailCodeRequired; }

QString AuthPage::title() const {
  return mode_ == AuthMode::register_ ? L()->authRegisterTitle() : L()->authResetTitle();
}

AuthForm AuthPage::form() const {
  return {email_->text(), code_->text(), password_->text(), repeat_->text(), invite_->text()};
}

AuthField *AuthPage::field(const QString &name) const { return findChild<AuthField *>(name); }

void AuthPage::refresh() {
  const GuestConfig s = settings();
  const bool isRegister = mode_ == AuthMode::register_;
  const QString hint = suffixHint(s);
  suffixNotice_->setText(hint);
  suffixNotice_->setVisible(isRegister && !hint.isEmpty());
  // isVisible() would be false for everything until the page itself is on screen. isVisibleTo()
  // asks only whether the notice would show along with the page, so the gap is right from the
  // first call.
  suffixGap_->setVisible(suffixNotice_->isVisibleTo(this));
  const bool code = needsCode();
  sendCode_->setVisible(code);
  sendCode_->setState(cooldown_, sending_);
  codeRow_->setVisible(code);
  inviteRow_->setVisible(isRegister);
  // The row stays for every registration; only the label tells whether the invite may be left
  // empty, as validate() allows when it isn't required.
  invite_->setLabel(s.inviteRequired ? L()->authFieldInviteRequired() : L()->authFieldInviteOptional());
  errorView_->setText(error_);
  errorRow_->setVisible(!error_.isEmpty());
  submit_->setBusy(busy_);
}

QCoro::Task<> AuthPage::loadSettings() {
  // Settings already known were used by the constructor's refresh(), so there is nothing to fetch.
  if (GuestConfig::lastKnown()) co_return;
  QPointer<AuthPage> self(this);
  const std::optional<GuestConfig> fetched = co_await GuestConfig::fetch();
  // The fetched value serves only as a sign of success; refresh() reads the settings again through
  // settings(). A failed fetch leaves the form as it was.
  if (fetched && self) self->refresh();
}

QCoro::Task<> AuthPage::fillStoredEmail() {
  QPointer<AuthPage> self(this);
  const QString stored = co_await Store::getEmail();
  // The field is checked after the read, so an address typed in the meantime is not overwritten.
  if (!stored.isEmpty() && self && self->email_->text().isEmpty()) self->email_->setText(stored);
}

// The message stays until another one replaces it or a new attempt passes its checks and clears
// it.
void AuthPage::_fail(const QString &text) {
  error_ = text;
  refresh();
}

void AuthPage::_snack(const QString &text) {
  if (QWidget *w = window()) SnackBar::show(w, text);
}

void AuthPage::setBusy(bool busy) {
  busy_ = busy;
  refresh();
}

void AuthPage::pop(std::optional<QString> result) {
  if (onPop_) {
    // Taken out before the call, so the page reports at most once: a second pop(), even one made
    // from inside the callback, finds nothing to call.
    auto onPop = std::exchange(onPop_, nullptr);
    onPop(std::move(result));
  }
}

void AuthPage::_submit() { spawn(submitTask()); }

QCoro::Task<> AuthPage::submitTask() {
  // Enter in the last fields must not send a second request while one runs.
  if (busy_) co_return;
  const AuthForm f = form();
  if (const auto failed = validate(f, mode_, settings())) {
    _fail(*failed);
    co_return;
  }
  error_.clear();
  setBusy(true);
  QPointer<AuthPage> self(this);
  // Copied while the page surely exists. After the waits below the page may be gone, and this
  // callback is then the only way to report the sign-up.
  const std::function<void()> lateSignUp = onLateSignUp_;
  const bool isRegister = mode_ == AuthMode::register_;
  const QString email = f.email.trimmed();
  AuthResult r;
  if (isRegister) {
    r = co_await Auth::registerAccount(email, f.code.trimmed(), f.invite.trimmed(), f.password);
  } else {
    r = co_await Auth::resetPassword(email, f.code.trimmed(), f.password);
  }
  // A page closed meanwhile, also one whose route is still leaving: the
  // answer no longer has anyone to go to, and a sign-up stores nothing.
  if (!self || self->closed_) co_return;
  if (r.error) {
    // Released before the message shows, so the user can correct the form and submit again.
    setBusy(false);
    _fail(*r.error);
    co_return;
  }
  // From here the page stays busy until it closes: the account exists now, and
  // a second tap would only send a second sign-up.
  if (!isRegister) {
    // Fetched before pop(), which may take the page out of its window; the message then still has
    // a place to appear.
    const QPointer<QWidget> win(window());
    pop(email);
    if (win) SnackBar::show(win, L()->authResetDone());
    co_return;
  }
  // The account exists but no login came with it. The opener gets the email, as after a reset, and
  // the user is asked to sign in.
  if (!r.token) {
    const QPointer<QWidget> win(window());
    pop(email);
    if (win) SnackBar::show(win, L()->authRegisterDoneLoginPlease());
    co_return;
  }
  const QString token = *r.token;
  try {
    co_await Store::saveAuth(token, email);
  } catch (const std::exception &) {
    // With no login stored the page can't finish, so it becomes usable again before the error
    // travels on.
    if (self) setBusy(false);
    throw;
  }
  // Taken once the login is stored and before the network wait, so the session is saved under this
  // login's epoch even if the account changes while the request runs.
  const Store::Epoch epoch = Store::accountEpoch();
  try {
    const QMap<QString, QString> auth{{QStringLiteral("Authorization"), token}};
    // The time limit keeps a slow answer from holding the page busy. Having no session is
    // acceptable here, because the login itself is already stored.
    const auto answer =
        co_await withTimeout(AirportGateway::instance().json(PortalApi::subscription(), auth), kSessionLimit);
    if (answer && *answer) {
      if (const auto session = AirportSession::fromSubscribeApi(**answer))
        co_await Store::saveSession(session->toJson(), epoch);
    }
  } catch (const std::exception &) {
    // The account services fill the session in later.
  }
  // Checked again because the page may have closed during the saves above. The marker takes the
  // place of the email in the result, which tells the opener that no separate sign-in is needed.
  if (self && !self->closed_) {
    self->pop(kRegisteredLoggedIn);
  } else if (lateSignUp) {
    // The login is stored: the sign-in road takes it without the page.
    lateSignUp();
  }
}

void AuthPage::_sendCode() { spawn(sendCodeTask()); }

QCoro::Task<> AuthPage::sendCodeTask() {
  // Repeats the button's own conditions, so a click that still gets through while a request or the
  // cooldown runs sends nothing.
  if (sending_ || cooldown_ > 0) co_return;
  const QString email = email_->text().trimmed();
  // Only the email is checked, since a code is usually requested before the rest of the form is
  // filled in.
  if (email.isEmpty() || !email.contains(u'@')) {
    _fail(L()->authErrEmailFirst());
    co_return;
  }
  const GuestConfig s = settings();
  if (!s.allowsEmail(email)) {
    _fail(L()->authErrEmailNotAllowed(suffixHint(s)));
    co_return;
  }
  // Set before the wait, so the check at the top stops a second click during the request.
  sending_ = true;
  error_.clear();
  refresh();
  QPointer<AuthPage> self(this);
  const AuthResult r = co_await Auth::sendEmailCode(email, mode_ == AuthMode::reset);
  if (!self) co_return;
  sending_ = false;
  // A failure starts no cooldown, so the user can try again at once.
  if (r.error) {
    _fail(*r.error);
    co_return;
  }
  _snack(L()->authCodeSent());
  _startCooldown();
}

void AuthPage::_startCooldown() {
  // Stopped first so that the countdown starts over with a full second before its first tick.
  cooldownTimer_->stop();
  cooldown_ = kCooldownSeconds;
  cooldownTimer_->start();
  refresh();
}

// Builds the page inside its route and returns the route for the caller to show. onLateSignUp is
// called when a sign-up has stored its login but the page closed before it could report.
OverlayRoute *AuthPage::route(AuthMode mode, std::function<void()> onLateSignUp) {
  auto *pageRoute = new PageRoute();
  auto *page = new AuthPage(mode);
  pageRoute->setContent(page);
  page->setOnLateSignUp(std::move(onLateSignUp));
  // closed_ follows the route's end rather than pop(), so a submission also notices when the route
  // was closed by other means.
  QObject::connect(pageRoute, &OverlayRoute::ended, page, [p = QPointer<AuthPage>(page)] {
    if (p) p->closed_ = true;
  });
  // The route is held weakly, as it may be gone when a request finishes. A result closes it with
  // that value; none, as from the back button, dismisses it.
  page->setOnPop([r = QPointer<OverlayRoute>(pageRoute)](std::optional<QString> result) {
    if (!r) return;
    if (result) {
      r->close(*result);
    } else {
      r->dismiss();
    }
  });
  return pageRoute;
}

}  // namespace quillon
