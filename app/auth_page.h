// The page that signs a new account up or resets a password, opened from the
// sign-in screen over the whole window. It closes with the e-mail to put into
// the sign-in form, or with kRegisteredLoggedIn once a sign-up stored a login.
// A sign-up answered after the page closed stores nothing; one that stored its
// login before and could no longer close the page calls onLateSignUp instead.
//
//   OverlayRoute *route = AuthPage::route(AuthMode::reset, onSignedIn);
//   std::optional<QString> r = outcomeAs<QString>(co_await pushRoute(this, route));
#pragma once

#include "core/clock.h"
#include "services/auth.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace quillon {

class AuthField;
class AuthNotice;
class AuthPrimaryButton;
class OverlayRoute;
class SendCodeButton;
class TextView;
class Timer;

enum class AuthMode { register_, reset };

// What the user typed, as typed.
struct AuthForm {
  QString email;
  QString code;
  QString password;
  QString repeat;
  QString invite;
};

class AuthPage : public QWidget {
  Q_OBJECT
 public:
  static inline const QString kRegisteredLoggedIn = QStringLiteral("__registered_logged_in__");
  static constexpr int kCooldownSeconds = 60;
  static constexpr int kMinPasswordLength = 8;
  static constexpr Millis kSessionLimit{20000};

  explicit AuthPage(AuthMode mode, QWidget *parent = nullptr);
  ~AuthPage() override;

  // The page on a route of its own over the whole window; the route's outcome
  // is the page's result (none when the user went back).
  static OverlayRoute *route(AuthMode mode, std::function<void()> onLateSignUp = {});
  // How the page closes (route() sets it); the page is gone afterwards.
  void setOnPop(std::function<void(std::optional<QString>)> onPop) { onPop_ = std::move(onPop); }
  // Called once for a sign-up that stored its login when the page had
  // already closed.
  void setOnLateSignUp(std::function<void()> onLateSignUp) { onLateSignUp_ = std::move(onLateSignUp); }

  // The settings the page follows: the last fetched, else the defaults.
  static GuestConfig settings();
  bool needsCode() const;
  QString title() const;
  // "" without a domain list, else the list as a hint.
  static QString suffixHint(const GuestConfig &settings);
  // The first failing check's text, or none. Password lengths count Unicode
  // code points, as the panel counts characters.
  static std::optional<QString> validate(const AuthForm &form, AuthMode mode, const GuestConfig &settings);

  AuthForm form() const;
  QString error() const { return error_; }
  bool busy() const { return busy_; }
  bool sending() const { return sending_; }
  int cooldown() const { return cooldown_; }
  AuthField *field(const QString &name) const;
  AuthPrimaryButton *submitButton() const { return submit_; }
  SendCodeButton *sendCodeButton() const { return sendCode_; }

  void _submit();
  void _sendCode();

 private:
  QCoro::Task<> submitTask();
  QCoro::Task<> sendCodeTask();
  QCoro::Task<> loadSettings();
  QCoro::Task<> fillStoredEmail();
  void _startCooldown();
  void _fail(const QString &text);
  void _snack(const QString &text);
  void pop(std::optional<QString> result);
  void setBusy(bool busy);
  void refresh();

  AuthMode mode_;
  bool busy_ = false;
  bool sending_ = false;
  int cooldown_ = 0;
  QString error_;
  Timer *cooldownTimer_ = nullptr;
  std::function<void(std::optional<QString>)> onPop_;
  std::function<void()> onLateSignUp_;
  bool closed_ = false;  // its route ended: closed by the user or with the sign-in screen

  TextView *titleView_;
  AuthNotice *suffixNotice_;
  QWidget *suffixGap_;
  AuthField *email_;
  SendCodeButton *sendCode_;
  QWidget *codeRow_;
  AuthField *code_;
  AuthField *password_;
  AuthField *repeat_;
  QWidget *inviteRow_;
  AuthField *invite_;
  QWidget *errorRow_;
  TextView *errorView_;
  AuthPrimaryButton *submit_;
};

}  // namespace quillon
