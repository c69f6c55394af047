// bridge/secret against the real Secret Service: scripts/test runs these
// inside a session bus with an unlocked gnome-keyring. The LockedKeyring and
// NoKeyring cases run in environments of their own (see CMakeLists.txt).
#include "app_side.h"
#include "core/host_methods.h"
#include "services/secret_service.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QMap>

#include <gtest/gtest.h>

using namespace quillon;
using namespace quillon::hosttest;
using namespace Qt::StringLiterals;

namespace {

using StringMap = QMap<QString, QString>;

HostValue named(QStringView name) { return HostValue::map({{host::secret::arg::name, name}}); }
HostValue named(QStringView name, QStringView value) {
  return HostValue::map({{host::secret::arg::name, name}, {host::secret::arg::value, value}});
}

// The items as the Secret Service itself lists them: {unlocked, locked}.
std::pair<int, int> itemsInService(const QString &service, const QString &name) {
  // QtDBus must know the map type before it can marshal one into a message; registering it again
  // on later calls does no harm.
  qDBusRegisterMetaType<StringMap>();
  QDBusMessage search = QDBusMessage::createMethodCall(u"org.freedesktop.secrets"_s, u"/org/freedesktop/secrets"_s,
                                                       u"org.freedesktop.Secret.Service"_s, u"SearchItems"_s);
  // Both attributes have to match, so the count covers one item name within one service.
  search << QVariant::fromValue(StringMap{{u"user"_s, name}, {u"server"_s, service}});
  const QDBusMessage reply = QDBusConnection::sessionBus().call(search);
  // A failed search gives {-1, -1}, which equals no expected pair; {0, 0} would read as "no such
  // item" and hide the failure.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return {-1, -1};
  const auto count = [](const QVariant &v) { return static_cast<int>(qdbus_cast<QList<QDBusObjectPath>>(v).size()); };
  return {count(reply.arguments().at(0)), count(reply.arguments().at(1))};
}

class KeychainTest : public ::testing::Test {
 protected:
  // The SecretService is a temporary that ends with this statement; what install() leaves in the
  // endpoint serves all later calls.
  KeychainTest() { SecretService(service).install(endpoint); }
  ~KeychainTest() override {
    // Members are destroyed after this body, so the endpoint and app still work here. Names a test
    // has already removed are removed again, and the answers are ignored.
    for (const QString &name : used) app.call(host::kSecretChannel, host::secret::remove, named(name));
  }

  Answer set(const QString &name, const QString &value) {
    // Noted before the call, so an item is cleaned up even if the answer to its set never came in
    // time.
    used << name;
    return app.call(host::kSecretChannel, host::secret::set, named(name, value));
  }
  Answer get(const QString &name) { return app.call(host::kSecretChannel, host::secret::get, named(name)); }
  Answer remove(const QString &name) { return app.call(host::kSecretChannel, host::secret::remove, named(name)); }

  // A service of its own per test, so runs in parallel and leftovers never meet.
  const QString service = u"quillon-host-test-%1-%2"_s.arg(QCoreApplication::applicationPid()).arg(++serial);
  // The process id keeps parallel processes apart and this counter keeps the tests of one process
  // apart: the first fixture in process 4711 uses "quillon-host-test-4711-1".
  static inline int serial = 0;
  HostEndpoint endpoint;
  // Declared after `endpoint` so that it is destroyed first; its destructor still needs the
  // endpoint's table.
  AppSide app{endpoint};
  QStringList used;
};

// The kind is checked as well because an error or a timeout also leaves `value` unset and would
// otherwise look like an absent item.
bool isAbsent(const Answer &a) { return a.isValue() && a.value.isNull(); }

}  // namespace

TEST_F(KeychainTest, ItemsRoundTripThroughTheSecretService) {
  const QString key = host::secret::kSubscriptionKey.toString();
  const QString sealKey = u"prefs_seal_key"_s;  // the sealing key's item: any name the contract allows

  EXPECT_TRUE(isAbsent(get(key))) << get(key);
  EXPECT_EQ(set(key, u"k-1"_s).value, HostValue(true));
  EXPECT_EQ(get(key).value, HostValue(u"k-1"));
  EXPECT_EQ(itemsInService(service, key), std::make_pair(1, 0)) << "the item lives in the keyring";

  // The new value mixes Chinese, a symbol and blanks, so it also shows that text beyond ASCII
  // comes back unchanged.
  EXPECT_EQ(set(key, u"密钥 ✓ k-2"_s).value, HostValue(true));
  EXPECT_EQ(get(key).value, HostValue(u"密钥 ✓ k-2"));
  EXPECT_EQ(itemsInService(service, key), std::make_pair(1, 0)) << "a second set replaces, not adds";

  // Stored before the first item is removed, so the later read can show that the removal touched
  // only its own name.
  EXPECT_EQ(set(sealKey, u"c2VhbA=="_s).value, HostValue(true));
  const Answer removed = remove(key);
  EXPECT_TRUE(isAbsent(removed)) << removed;
  EXPECT_TRUE(isAbsent(get(key))) << get(key);
  EXPECT_EQ(itemsInService(service, key), std::make_pair(0, 0));
  EXPECT_EQ(get(sealKey).value, HostValue(u"c2VhbA==")) << "items are kept apart by name";

  const Answer again = remove(key);
  EXPECT_TRUE(isAbsent(again)) << "deleting what is gone is no failure: " << again;
}

TEST_F(KeychainTest, ServicesKeepTheirOwnItems) {
  HostEndpoint otherEndpoint;
  // Same keyring and same item name, with only the service differing, so an absent answer proves
  // that the service is part of the lookup.
  SecretService(service + u"-other"_s).install(otherEndpoint);
  AppSide other(otherEndpoint);
  ASSERT_EQ(set(u"subscription_key"_s, u"mine"_s).value, HostValue(true));
  EXPECT_TRUE(isAbsent(other.call(host::kSecretChannel, host::secret::get, named(u"subscription_key"))));
}

TEST_F(KeychainTest, NamesOutsideTheContractAreRefused) {
  const QString longest(64, u'a');
  EXPECT_EQ(set(longest, u"v"_s).value, HostValue(true)) << "64 characters are allowed";
  EXPECT_EQ(get(longest).value, HostValue(u"v"));

  // In order: empty, one character over the limit of 64, capitals, a hyphen, path characters, a
  // number as name, a list instead of a map, and null.
  const HostValue badCalls[] = {
      named(u""),
      named(QString(65, u'a')),
      named(u"Subscription_Key"),
      named(u"a-b"),
      named(u"../x"),
      HostValue::map({{host::secret::arg::name, 7}}),
      HostValue::list({u"subscription_key"}),
      HostValue(),
  };
  for (const HostValue &args : badCalls) {
    for (QStringView method : {host::secret::get, host::secret::remove}) {
      const Answer a = app.call(host::kSecretChannel, method, args);
      EXPECT_TRUE(a.isError() && a.code == u"bad_args") << args.toDebugString().toStdString() << " " << a;
    }
  }
  // The name is a good one here, so the refusal can only come from the value being a number.
  const Answer noText =
      app.call(host::kSecretChannel, host::secret::set,
               HostValue::map({{host::secret::arg::name, u"subscription_key"}, {host::secret::arg::value, 42}}));
  EXPECT_TRUE(noText.isError() && noText.code == u"bad_args") << noText;
  EXPECT_TRUE(isAbsent(get(u"subscription_key"_s))) << "a refused set stores nothing";
}

// Runs with a keyring of its own (tests/host/private-keyring), which it locks.
TEST_F(KeychainTest, LockedKeyringIsAnErrorNotAnAbsentItem) {
  // The skip leaves only the test body; the fixture is still torn down, with nothing in `used` to
  // remove.
  if (qEnvironmentVariable("QUILLON_TEST_KEYRING") != u"locked") GTEST_SKIP() << "needs a private keyring";
  const QString key = host::secret::kSubscriptionKey.toString();
  // Has to come before the lock: an item must exist for the later answers to tell "locked" from
  // "absent".
  ASSERT_EQ(set(key, u"k-1"_s).value, HostValue(true));

  QDBusMessage lock = QDBusMessage::createMethodCall(u"org.freedesktop.secrets"_s, u"/org/freedesktop/secrets"_s,
                                                     u"org.freedesktop.Secret.Service"_s, u"Lock"_s);
  lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(u"/org/freedesktop/secrets/collection/login"_s)});
  ASSERT_EQ(QDBusConnection::sessionBus().call(lock).type(), QDBusMessage::ReplyMessage);
  // A reply to Lock does not by itself show that the item was affected. The count moving from {1,
  // 0} to {0, 1} does, and the checks below rest on it.
  ASSERT_EQ(itemsInService(service, key), std::make_pair(0, 1));

  const Answer read = get(key);
  EXPECT_TRUE(read.isError() && read.code == SecretService::kLocked) << read;
  const Answer removed = remove(key);
  EXPECT_TRUE(removed.isError() && removed.code == SecretService::kLocked) << removed;
  EXPECT_EQ(itemsInService(service, key), std::make_pair(0, 1)) << "the locked item is still there";
  // For a write any non-empty error code will do; only reading and removing are held to kLocked.
  const Answer written = set(key, u"k-2"_s);
  EXPECT_TRUE(written.isError() && !written.code.isEmpty()) << written;
  // Otherwise the destructor would call remove on the locked keyring.
  used.clear();  // the keyring goes with the test
}

// Runs with a session bus address that leads nowhere.
TEST_F(KeychainTest, MissingKeyringIsAnErrorOnEveryMethod) {
  if (qEnvironmentVariable("QUILLON_TEST_KEYRING") != u"none") GTEST_SKIP() << "needs a bus that leads nowhere";
  const QString key = host::secret::kSubscriptionKey.toString();
  // All three calls are made, in the order written, before the loop looks at the first answer.
  // Only the prefix of the code is fixed, so the methods may report different keychain errors.
  for (const Answer &a : {get(key), set(key, u"k"_s), remove(key)})
    EXPECT_TRUE(a.isError() && a.code.startsWith(u"keychain_")) << a;
  used.clear();
}
