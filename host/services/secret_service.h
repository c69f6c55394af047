// bridge/secret: the keychain items, kept through QtKeychain (the Secret
// Service on Linux). Every answer waits for its keychain job; there is no
// plain-file fallback, so a missing or locked keyring is an error to the app.
#pragma once

#include "host_endpoint.h"

#include <QString>
#include <QStringView>

namespace quillon {

class SecretService {
 public:
  // Error codes answered to the app; the message carries the keyring's words.
  static constexpr QStringView kBadArgs = u"bad_args";
  static constexpr QStringView kLocked = u"keychain_locked";
  static constexpr QStringView kDenied = u"keychain_denied";
  static constexpr QStringView kUnavailable = u"keychain_unavailable";
  static constexpr QStringView kFailed = u"keychain_error";

  explicit SecretService(QString keychainService) : service_(std::move(keychainService)) {}

  // Serves set, get and delete. `get` answers the text, or null for an item
  // that is definitely absent; anything else that keeps the text from being
  // read is an error, so the app never mistakes a locked keyring for "none".
  void install(HostEndpoint &endpoint) const;

  // Item names the app may use: 1 to 64 of a-z, 0-9 and "_".
  static bool validName(QStringView name);

 private:
  QString service_;
};

}  // namespace quillon
