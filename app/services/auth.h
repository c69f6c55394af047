// Sign-up, password reset and e-mail codes, with the panel's proof of work,
// and the panel's sign-up settings.
//
//   AuthResult r = co_await Auth::registerAccount(email, code, invite, password);
//   if (r.error) show(*r.error); else if (r.token) signIn(*r.token);
//   std::optional<GuestConfig> c = co_await GuestConfig::fetch();
//
// None of these raise: every failure is a text for the user.
#pragma once

#include "model_text.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>

namespace quillon {

struct AuthResult {
  std::optional<QString> token;
  std::optional<QString> error;
};

struct PowChallenge {
  static constexpr qint64 kMaxNumberCap = 5'000'000;

  QString algorithm;  // as sent ("SHA-256" in any letter case)
  QString challenge;  // 64 hex digits, lower case
  qint64 maxnumber = 0;
  QString salt;
  QString signature;  // as sent

  // None unless the value is a valid challenge.
  static std::optional<PowChallenge> fromJson(const Json &value);
  // The X-QL-Pow value: Base64 of the compact JSON of the solution.
  QString header(qint64 number) const;
};

// The number n in 0..maxnumber with sha256(salt + n) == challenge, or none when
// the range or the time budget runs out. Blocking: run it on the worker.
std::optional<qint64> solvePow(const PowChallenge &challenge,
                               std::chrono::milliseconds budget = std::chrono::milliseconds(10000));
// solvePow on the app's one background worker; the event loop stays free.
QCoro::Task<std::optional<qint64>> solvePowInBackground(
    PowChallenge challenge, std::chrono::milliseconds budget = std::chrono::milliseconds(10000));

class Auth {
 public:
  Auth() = delete;

  // POST auth/signup; the login token when the panel issued one.
  static QCoro::Task<AuthResult> registerAccount(QString email, QString emailCode, QString inviteCode,
                                                 QString password);
  static QCoro::Task<AuthResult> resetPassword(QString email, QString emailCode, QString password);
  static QCoro::Task<AuthResult> sendEmailCode(QString email, bool forReset);
  // The panel's failure text of an answer, or none for success.
  static std::optional<QString> errorText(const Json &answer);

  // Fields with an empty value are left out.
  static QString _form(const std::vector<std::pair<QString, QString>> &fields);

 private:
  static QCoro::Task<AuthResult> _post(QString path, std::vector<std::pair<QString, QString>> fields, bool wantToken);
};

struct GuestConfig {
  bool emailCodeRequired = true;
  bool inviteRequired = false;
  bool captchaEnabled = false;
  bool signupClosed = false;
  QStringList emailSuffixes;
  QString description;
  QString termsUrl;

  // GET site, at most 12 s; none on any failure (lastKnown then stays).
  static QCoro::Task<std::optional<GuestConfig>> fetch();
  static GuestConfig fromData(const Json &data);
  static std::optional<GuestConfig> &lastKnown();

  bool allowsEmail(const QString &email) const;
};

}  // namespace quillon
