// The account's subscription key: fetched from the panel, kept in the keychain
// item subscription_key (scoped to one e-mail and subscription URL), forgotten
// with the account.
//
//   SubKey key = co_await SubscriptionKeys::obtain(Store::accountEpoch(), url);   // throws SubKeyFailure
//   SubKey fresh = co_await SubscriptionKeys::obtain(epoch, url, /*force=*/true);
//
// The key itself never appears in a text: SubKey::text() is "SubKey(v3)".
#pragma once

#include "model_text.h"
#include "store.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace quillon {

struct SubKey {
  QString key;  // 32 of A-Z a-z 0-9 _ -
  qint64 version = 0;
  std::optional<qint64> expires;  // epoch seconds

  // True when the key expires within 60 s or has expired.
  bool expiredAt(qint64 nowMs) const;
  QString text() const { return QStringLiteral("SubKey(v%1)").arg(version); }
  bool operator==(const SubKey &) const = default;
};

enum class SubKeyFailureKind { needsLogin, malformed, cancelled, unavailable, unsupported };
QString subKeyFailureKindName(SubKeyFailureKind kind);

class SubKeyFailure : public std::exception {
 public:
  SubKeyFailure(SubKeyFailureKind kind, QString detail = {});
  SubKeyFailureKind kind() const { return kind_; }
  const QString &detail() const { return detail_; }
  // "SubKeyFailure(kind: detail)"
  QString text() const;
  const char *what() const noexcept override { return what_.c_str(); }

 private:
  SubKeyFailureKind kind_;
  QString detail_;
  std::string what_;
};

class SubscriptionKeys {
 public:
  SubscriptionKeys() = delete;

  // The stored key for this account and URL while it is more than 60 s from
  // its expiry, else a fresh one from the panel. Fails with SubKeyFailure;
  // `cancelled` when the account epoch moves away from `epoch` meanwhile.
  static QCoro::Task<SubKey> obtain(Store::Epoch epoch, QString url, bool force = false);
  // The panel's key answer checked field by field; SubKeyFailure(malformed).
  static SubKey parseResponse(const QString &body, qint64 nowMs);
  // Drops the memory copy and deletes the keychain item; never fails.
  static QCoro::Task<> forget();

  // Hands forget to the store, which calls it when it clears the account's
  // data. Done once at load; tests call it again after resetting the store.
  static void install();

  // First 16 hex digits of SHA-256("quillon|" + email + "|" + url).
  static QString _scopeOf(const QString &email, const QString &url);
  static std::optional<QString> memoryCopyForTesting() { return memoryCopy(); }
  static void resetForTesting() { memoryCopy().reset(); }

 private:
  static QCoro::Task<SubKey> _fetch(QString scope, QString token, Store::Epoch epoch);
  static QCoro::Task<> _save(QString scope, SubKey key, Store::Epoch epoch);
  static QCoro::Task<std::optional<SubKey>> _load(QString scope);
  static QCoro::Task<> _deleteIfScope(QString scope);
  static void _checkEpoch(Store::Epoch epoch);
  static std::optional<QString> &memoryCopy();
};

}  // namespace quillon
