// A fake host with a keychain model on bridge/secret, a held-able preference
// store, and Store and SecureBox back at their process start.
#pragma once

#include "app_test.h"
#include "core/host_methods.h"
#include "gated_prefs.h"
#include "services/secure_box.h"
#include "store.h"

#include <QHash>

#include <memory>

namespace quillon::testkit {

class StoreFixture : public AppTest {
 protected:
  StoreFixture() {
    Store::resetForTesting();
    SecureBox::resetForTesting();
    Store::setBackend(prefs);
    host.on(host::kSecretChannel, host::secret::get, FakeAnswer::compute([this](const FakeCall &c) {
      const QString name = c.arg(host::secret::arg::name).toString();
      return keychain.contains(name) ? FakeAnswer::value(keychain.value(name)) : FakeAnswer::value();
    }));
    host.on(host::kSecretChannel, host::secret::set, FakeAnswer::compute([this](const FakeCall &c) {
      keychain.insert(c.arg(host::secret::arg::name).toString(), c.arg(host::secret::arg::value).toString());
      return FakeAnswer::value(true);
    }));
    host.on(host::kSecretChannel, host::secret::remove, FakeAnswer::compute([this](const FakeCall &c) {
      keychain.remove(c.arg(host::secret::arg::name).toString());
      return FakeAnswer::value();
    }));
  }
  ~StoreFixture() override {
    Store::setBackend(nullptr);
    Store::resetForTesting();
    SecureBox::resetForTesting();
  }

  QString stored(QStringView key) const { return prefs->data.value(key.toString()).toString(); }
  bool has(QStringView key) const { return prefs->data.contains(key.toString()); }
  int keychainCalls(QStringView method) const { return host.callCount(host::kSecretChannel, method); }
  // A new process: the key is no longer held in memory.
  static void restart() {
    Store::resetForTesting();
    SecureBox::resetForTesting();
  }

  std::shared_ptr<GatedPrefs> prefs = std::make_shared<GatedPrefs>();
  QHash<QString, QString> keychain;
};

}  // namespace quillon::testkit
