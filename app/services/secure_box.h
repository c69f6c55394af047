// Sealing of preference values that carry account secrets: AES-256-GCM under a
// random key kept in the keychain (through the host) as the item
// "prefs_seal_key", separate from the subscription key item.
//
//   QString stored = co_await SecureBox::seal(token);   // "qsb1:" + Base64(nonce | ciphertext | tag)
//   QString token = co_await SecureBox::open(stored);   // "" when the key is gone or the text was altered
//
// The key is created only when the keychain answers that there is none; a
// keychain that fails or does not answer makes the key unavailable for that
// call (SecureBoxUnavailable) and nothing is created or overwritten.
// Concurrent first uses share one creation. The key is kept in memory once
// read or created.
#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringView>

#include <stdexcept>

namespace quillon {

// The sealing key could not be had from the keychain this time.
struct SecureBoxUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SecureBox {
 public:
  SecureBox() = delete;

  static constexpr QStringView kKeyItem = u"prefs_seal_key";
  static constexpr QStringView kPrefix = u"qsb1:";
  // A new key counts as created only when the keychain stored it within this.
  static constexpr Millis kKeyWriteLimit{10000};

  // Throws SecureBoxUnavailable when there is no key and none can be created.
  static QCoro::Task<QString> seal(QString value);
  // A text that is not sealed comes back unchanged (stored in the clear by an
  // earlier version). A sealed one that cannot be opened (no key, altered)
  // gives "". Throws SecureBoxUnavailable when the keychain could not be read.
  static QCoro::Task<QString> open(QString stored);
  static bool isSealed(QStringView stored);

  // The pure cipher, for tests and benchmarks: `key` is 32 bytes.
  static QString sealWithKey(const QString &value, const QByteArray &key);
  // Nothing when the text is not in the sealed form or does not authenticate.
  static std::optional<QString> openWithKey(QStringView stored, const QByteArray &key);

  // Forgets the key held in memory (tests).
  static void resetForTesting();
};

}  // namespace quillon
