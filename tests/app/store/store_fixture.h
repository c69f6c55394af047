// A keychain model for the fake host's bridge/secret, and a fixture with it,
// a held-able preference store, and Store and SecureBox back at their process
// start. Other areas' tests that write sealed values can use either:
//   FakeKeychain keychain; keychain.attach(host);
#pragma once

#include "app_test.h"
#include "core/host_methods.h"
#include "gated_prefs.h"
#include "services/secure_box.h"
#include "store.h"

#include <QHash>

#include <memory>

namespace quillon::testkit {

// Items by name; get answers null for a missing one, set answers true.
struct FakeKeychain {
  QHash<QString, QString> items;

  // `this` must outlive the host's scripts.
  void attach(FakeHost &host) {
    host.on(host::kSecretChannel, host::secret::get, FakeAnswer::compute([this](const FakeCall &c) {
              const QString name = c.arg(host::secret::arg::name).toString();
              return items.contains(name) ? FakeAnswer::value(items.value(name)) : FakeAnswer::value();
            }));
    host.on(host::kSecretChannel, host::secret::set, FakeAnswer::compute([this](const FakeCall &c) {
              items.insert(c.arg(host::secret::arg::name).toString(), c.arg(host::secret::arg::value).toString());
              return FakeAnswer::value(true);
            }));
    host.on(host::kSecretChannel, host::secret::remove, FakeAnswer::compute([this](const FakeCall &c) {
              items.remove(c.arg(host::secret::arg::name).toString());
              return FakeAnswer::value();
            }));
  }
};

class StoreFixture : public AppTest {
 protected:
  StoreFixture() {
    Store::resetForTesting();
    SecureBox::resetForTesting();
    Store::setBackend(prefs);
    fakeKeychain.attach(host);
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
  FakeKeychain fakeKeychain;
  QHash<QString, QString> &keychain = fakeKeychain.items;
};

}  // namespace quillon::testkit
