// The keychain item(s), kept by the host on `bridge/secret`.
//
//   std::optional<QString> key = co_await SecretStore::read();   // subscription_key
//   bool stored = co_await SecretStore::write(text);
//   co_await SecretStore::remove();                              // never fails
//
// readItem tells an absent item apart from a keychain that failed or did not
// answer: SecureBox creates its key only on a definite "absent".
#pragma once

#include "core/clock.h"
#include "core/host_methods.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringView>

#include <optional>

namespace quillon {

class SecretStore {
 public:
  SecretStore() = delete;

  static constexpr QStringView kItemName = host::secret::kSubscriptionKey;
  static constexpr Millis kReadLimit{5000};
  static constexpr Millis kDeleteLimit{5000};

  // The subscription key item: its text, or none when absent, when the host
  // failed, or after 5 s without an answer.
  static QCoro::Task<std::optional<QString>> read();
  // True only when the host answered true; waits as long as the host takes.
  static QCoro::Task<bool> write(QString value);
  // Deletes the item; waits at most 5 s; failures are ignored.
  static QCoro::Task<> remove();

  // ---- Any item name
  enum class Outcome {
    Value,   // the host answered a non-empty text
    Absent,  // the host answered null or ""
    Failed,  // an error, no such method, an answer of another type, or no answer within 5 s
  };
  struct ReadResult {
    Outcome outcome = Outcome::Failed;
    QString value;
  };
  static QCoro::Task<ReadResult> readItem(QString name);
  static QCoro::Task<bool> writeItem(QString name, QString value);
  static QCoro::Task<> removeItem(QString name);

  // Throws std::invalid_argument("name: Must match [a-z0-9_]{1,64}") unless the
  // name is 1 to 64 of a-z, 0-9 and "_".
  static void checkName(QStringView name);
};

}  // namespace quillon
