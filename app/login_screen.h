// The sign-in screen of account mode: the brand's frontispiece and the e-mail
// and password form, as a two-page book spread from 760 px wide and a single
// column below. It signs in at the panel, stores the login and a first
// account session, and calls `onLoggedIn`; it also opens the registration and
// password-reset page. A sign-in whose answer lands after the user moved on
// (the screen went, a sign-up or another sign-in stored its login, a logout)
// stores nothing and calls nothing.
//
//   auto *login = new LoginScreen(config, [this] { showShell(); });
//   std::optional<QString> failed = co_await LoginScreen::signIn(email, password);   // the same road, no view
#pragma once

#include "auth_page.h"
#include "brand_config.h"
#include "core/clock.h"
#include "model_text.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace quillon {

class AuthPrimaryButton;
class OverlayRoute;
class TextView;
class TextButton;

// The brand logo loaded once per screen: loading, then an image or a failure.
class LogoSource : public QObject {
  Q_OBJECT
 public:
  enum class State { none, loading, loaded, failed };
  static constexpr Millis kLimit{15000};

  explicit LogoSource(const QString &url, QObject *parent = nullptr);
  State state() const { return state_; }
  const QImage &image() const { return image_; }

 Q_SIGNALS:
  void changed();

 private:
  State state_ = State::none;
  QImage image_;
};

class LoginScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSpreadFrom = 760;
  static constexpr Millis kLoginLimit{75000};
  static constexpr Millis kSessionLimit{20000};
  static constexpr Millis kDemoSignInAfter{1500};

  LoginScreen(const BrandConfig &config, std::function<void()> onLoggedIn, QWidget *parent = nullptr);
  ~LoginScreen() override;

  // Sends the sign-in and, on a token, stores the login and the account
  // session. None: signed in; otherwise the text to show. `stillWanted`, when
  // given, is asked as the answer lands: false means the user moved on, and
  // nothing is stored. An empty text: the user moved on, before the answer or
  // after the login was stored (another login or a logout replaced it).
  static QCoro::Task<std::optional<QString>> signIn(QString email, QString password,
                                                    std::function<bool()> stillWanted = {});

  // The answer's body as a JSON object, or none.
  static std::optional<Json> _tryDecodeJson(const QString &text);
  // data.auth_data, else data.token when auth_data is missing or null; "" is none.
  static std::optional<QString> _readToken(const std::optional<Json> &answer);
  // message, else msg when message is missing or null; "" when neither.
  static QString _messageOf(const std::optional<Json> &answer);
  static QString _fallbackError(int status, const QString &body);
  // The book spread's page numeral in the view's language.
  static QString tocPageNumeral(int n, const QWidget *view);
  // The demonstration's own sign-in (scripts/demo) happens on the first
  // sign-in screen of a process only; after a logout the screen waits for the
  // user. Tests start over with this.
  static void resetDemoSignInForTesting();

  QString _notice() const;
  bool isWide() const { return wide_; }
  bool busy() const { return busy_; }
  QString error() const { return error_; }
  QLineEdit *emailEdit() const { return email_; }
  QLineEdit *passwordEdit() const { return password_; }
  AuthPrimaryButton *loginButton() const { return button_; }
  TextButton *registerLink() const { return register_; }
  TextButton *forgotLink() const { return forgot_; }
  LogoSource *logo() const { return logo_; }

  void _login();
  void _openAuth(AuthMode mode);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  QCoro::Task<> loginTask();
  QCoro::Task<> openAuthTask(AuthMode mode);
  QCoro::Task<> onCreated();
  void setError(const QString &error);
  void setBusy(bool busy);
  void refresh();
  void relayout(bool wide);
  QWidget *frontispiece(bool wide);

  BrandConfig config_;
  std::function<void()> onLoggedIn_;
  bool busy_ = false;
  QString error_;
  bool wide_ = false;
  bool laidOut_ = false;

  LogoSource *logo_;
  QWidget *form_;
  TextView *notice_;
  QLineEdit *email_;
  QLineEdit *password_;
  TextView *errorView_;
  AuthPrimaryButton *button_;
  TextButton *register_;
  TextButton *forgot_;
  QPointer<QWidget> body_;
  QPointer<OverlayRoute> authRoute_;
};

}  // namespace quillon
