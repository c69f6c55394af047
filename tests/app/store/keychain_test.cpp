// The keychain item and the sealing key: a keychain that fails or does not
// answer never makes the app create a second key.
#include "store_fixture.h"

#include "services/secret_store.h"
#include "services/secure_box.h"
#include "store.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillon {
namespace {

using testkit::FakeAnswer;
using testkit::StoreFixture;

// Runs Store, SecureBox and SecretStore against the fixture's keychain and in-memory preferences,
// with single host replies swapped for errors, wrong types or silence. A script set with on()
// stays until replaced, while once() serves one call and then the standing script answers again.
// restart() forgets the key held in memory, so the next sealed read has to go back to the
// keychain. Waits are measured on the test clock, which is why some can be compared exactly.
class KeychainTest : public StoreFixture {
 protected:
  // Signed in with nodes, in an earlier run: the key is only in the keychain.
  void signedInEarlier() {
    run(Store::saveAuth(QStringLiteral("tok-123456"), QStringLiteral("a@b.c")));
    // The epoch is read after the sign-in, so the nodes are saved for the account just signed in.
    run(Store::saveNodes({ProxyNode{QStringLiteral("n"), QStringLiteral("ss://x")}}, Store::accountEpoch()));
    restart();
    // Drops the key creation's own set from the record, so that later counts start from 0.
    host.clearCalls();
    key = keychain.value(SecureBox::kKeyItem.toString());
    token = stored(pref::airportToken);
  }
  QString key;
  QString token;
};

struct LossCase {
  const char *what;
  FakeAnswer answer;
};

TEST_F(KeychainTest, AFailedOrSilentKeychainNeverReplacesTheKey) {
  // Each of these means "key unknown", not "no key yet". Taking one for the other would create a
  // second key and leave the stored token impossible to open.
  const LossCase cases[] = {
      {"error", FakeAnswer::error(QStringLiteral("locked"), QStringLiteral("keychain locked"))},
      {"no answer", FakeAnswer::hold()},
      {"no such method", FakeAnswer::notImplemented()},
      {"not a text", FakeAnswer::value(42)},
      {"not a key", FakeAnswer::value(QStringLiteral("c2hvcnQ="))},
  };
  signedInEarlier();
  for (const LossCase &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    host.on(host::kSecretChannel, host::secret::get, c.answer);
    const Store::Epoch epoch = Store::accountEpoch();
    const qint64 started = clock.monotonicMs();
    EXPECT_THROW(run(Store::getToken()), SecureBoxUnavailable);
    // An upper bound, since most rows answer at once and only the held one has to run into the
    // limit.
    EXPECT_LE(clock.monotonicMs() - started, SecretStore::kReadLimit.count());
    EXPECT_THROW(run(Store::saveSub(QStringLiteral("https://s.example/"), epoch)), SecureBoxUnavailable);
    // A sign-in while the keychain is out fails and changes nothing.
    EXPECT_THROW(run(Store::saveAuth(QStringLiteral("tok-new"), QStringLiteral("a@b.c"))), SecureBoxUnavailable);
    EXPECT_EQ(Store::accountEpoch(), epoch);
    EXPECT_EQ(keychainCalls(host::secret::set), 0);
    // Sealing is randomised, so identical sealed text shows the token wasn't even rewritten with
    // the same value.
    EXPECT_EQ(stored(pref::airportToken), token);
    EXPECT_TRUE(has(pref::nodes));
    EXPECT_FALSE(has(pref::subUrl));
    EXPECT_EQ(keychain.value(SecureBox::kKeyItem.toString()), key);
    // Answers the reads still held by the silent row. A late null must not lead to a new key
    // either: the next row still expects no set.
    host.releaseAll(host::kSecretChannel, host::secret::get, FakeAnswer::value());
  }
  // The keychain is back: everything is still there.
  restart();
  host.on(host::kSecretChannel, host::secret::get, FakeAnswer::compute([this](const testkit::FakeCall &c) {
            return FakeAnswer::value(keychain.value(c.arg(host::secret::arg::name).toString()));
          }));
  EXPECT_EQ(run(Store::getToken()), QStringLiteral("tok-123456"));
  EXPECT_EQ(run(Store::getNodes()).size(), 1);
}

TEST_F(KeychainTest, TwoFirstSealsShareOneKeyCreation) {
  // Null means no key exists yet, and the delay keeps the first seal waiting for its lookup while
  // the second one starts.
  host.on(host::kSecretChannel, host::secret::get, FakeAnswer::value().after(50ms));
  auto both = []() -> QCoro::Task<std::pair<QString, QString>> {
    // A QCoro task starts running when it is called, so both seals are under way before the first
    // co_await.
    auto a = SecureBox::seal(QStringLiteral("one"));
    auto b = SecureBox::seal(QStringLiteral("two"));
    QString sa = co_await a;
    QString sb = co_await b;
    co_return std::make_pair(sa, sb);
  };
  const auto [a, b] = run(both());
  // With a key each, the later set would overwrite the earlier and one of the two values could no
  // longer be opened.
  EXPECT_EQ(keychainCalls(host::secret::get), 1);
  EXPECT_EQ(keychainCalls(host::secret::set), 1);
  restart();
  // The standing script still answers null, so the key that was saved has to be put into the reply
  // by hand.
  host.on(host::kSecretChannel, host::secret::get, FakeAnswer::value(keychain.value(SecureBox::kKeyItem.toString())));
  EXPECT_EQ(run(SecureBox::open(a)), QStringLiteral("one"));
  EXPECT_EQ(run(SecureBox::open(b)), QStringLiteral("two"));
}

TEST_F(KeychainTest, AKeyWriteThatNeverAnswersIsBoundedAndRetriedWithTheSameKey) {
  host.once(host::kSecretChannel, host::secret::set, FakeAnswer::hold());
  const qint64 started = clock.monotonicMs();
  EXPECT_THROW(run(Store::saveAuth(QStringLiteral("tok-1"), QStringLiteral("a@b.c"))), SecureBoxUnavailable);
  EXPECT_EQ(clock.monotonicMs() - started, SecureBox::kKeyWriteLimit.count());
  // The key must be confirmed before anything sealed with it is stored, or a lost key write would
  // leave an unreadable token.
  EXPECT_FALSE(has(pref::airportToken));

  // An explicit false is a refusal and fails the sign-in just as silence does.
  host.once(host::kSecretChannel, host::secret::set, FakeAnswer::value(false));
  EXPECT_THROW(run(Store::saveAuth(QStringLiteral("tok-1"), QStringLiteral("a@b.c"))), SecureBoxUnavailable);

  run(Store::saveAuth(QStringLiteral("tok-1"), QStringLiteral("a@b.c")));
  const QList<testkit::FakeCall> sets = host.calls(host::kSecretChannel, host::secret::set);
  // One held, one refused and one accepted. All carry the same key because a write given up on may
  // still land later, and a different key would then replace the one in use.
  ASSERT_EQ(sets.size(), 3);
  const HostValue firstKey = sets[0].arg(host::secret::arg::value);
  EXPECT_EQ(sets[1].arg(host::secret::arg::value), firstKey);
  EXPECT_EQ(sets[2].arg(host::secret::arg::value), firstKey);
  // The first write lands late: still the same key.
  host.releaseAll(host::kSecretChannel, host::secret::set, FakeAnswer::value(true));
  EXPECT_EQ(keychain.value(SecureBox::kKeyItem.toString()), firstKey.toString());
  restart();
  EXPECT_EQ(run(Store::getToken()), QStringLiteral("tok-1"));
}

TEST_F(KeychainTest, SealIsAuthenticatedAndRandomised) {
  const QByteArray k(32, 'k');
  const QString a = SecureBox::sealWithKey(QStringLiteral("同一个值"), k);
  const QString b = SecureBox::sealWithKey(QStringLiteral("同一个值"), k);
  EXPECT_NE(a, b);
  EXPECT_EQ(SecureBox::openWithKey(a, k), QStringLiteral("同一个值"));
  // A wrong key, a cut-off text and a malformed one each give nullopt, not an exception or
  // garbage.
  EXPECT_FALSE(SecureBox::openWithKey(a, QByteArray(32, 'j')).has_value());
  EXPECT_FALSE(SecureBox::openWithKey(a.left(a.size() - 4), k).has_value());
  EXPECT_FALSE(SecureBox::openWithKey(u"qsb1:!!", k).has_value());
  // An empty value can be sealed too, and opens as an empty string, which is distinct from
  // nullopt.
  EXPECT_EQ(SecureBox::openWithKey(SecureBox::sealWithKey(QString(), k), k), QString());
}

TEST_F(KeychainTest, SubscriptionKeyItem) {
  keychain.insert(QStringLiteral("subscription_key"), QStringLiteral("{\"k\":1}"));
  EXPECT_EQ(run(SecretStore::read()), std::optional<QString>(QStringLiteral("{\"k\":1}")));
  EXPECT_TRUE(run(SecretStore::write(QStringLiteral("v2"))));
  EXPECT_EQ(keychain.value(QStringLiteral("subscription_key")), QStringLiteral("v2"));
  run(SecretStore::remove());
  EXPECT_EQ(run(SecretStore::read()), std::nullopt);

  struct ReadRow {
    const char *what;
    FakeAnswer answer;
  };
  // For this item a failure and an absent value may look alike, unlike the sealing key, where
  // mixing them up would cost data.
  const ReadRow none[] = {{"empty", FakeAnswer::value(QStringLiteral(""))},
                          {"error", FakeAnswer::error(QStringLiteral("e"))},
                          {"missing", FakeAnswer::notImplemented()},
                          {"silent", FakeAnswer::hold()}};
  for (const ReadRow &row : none) {
    SCOPED_TRACE(row.what);
    host.once(host::kSecretChannel, host::secret::get, row.answer);
    const qint64 started = clock.monotonicMs();
    EXPECT_EQ(run(SecretStore::read()), std::nullopt);
    EXPECT_LE(clock.monotonicMs() - started, 5000);
  }
  // Only a boolean true confirms a write; the text "true" doesn't.
  host.once(host::kSecretChannel, host::secret::set, FakeAnswer::value(QStringLiteral("true")));
  EXPECT_FALSE(run(SecretStore::write(QStringLiteral("x"))));
  host.once(host::kSecretChannel, host::secret::set, FakeAnswer::error(QStringLiteral("e")));
  EXPECT_FALSE(run(SecretStore::write(QStringLiteral("x"))));
  // A write waits as long as the host takes.
  host.once(host::kSecretChannel, host::secret::set, FakeAnswer::value(true).after(std::chrono::minutes(2)));
  EXPECT_TRUE(run(SecretStore::write(QStringLiteral("x"))));
  // A deletion waits at most 5 s and never fails.
  host.once(host::kSecretChannel, host::secret::remove, FakeAnswer::hold());
  const qint64 started = clock.monotonicMs();
  run(SecretStore::remove());
  EXPECT_EQ(clock.monotonicMs() - started, 5000);
  host.once(host::kSecretChannel, host::secret::remove, FakeAnswer::error(QStringLiteral("e")));
  // Nothing to compare: an exception leaving run() would fail the test.
  run(SecretStore::remove());
}

TEST_F(KeychainTest, ItemNamesAreChecked) {
  // A capital, a hyphen, an empty name and 65 characters, one more than the limit; 64 passes
  // below.
  for (const QString &bad : {QStringLiteral("Bad"), QStringLiteral("a-b"), QString(), QString(65, u'a')}) {
    EXPECT_THROW(SecretStore::checkName(bad), std::invalid_argument) << bad.toStdString();
    EXPECT_THROW(run(SecretStore::readItem(bad)), std::invalid_argument);
  }
  try {
    SecretStore::checkName(u"Bad");
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "name: Must match [a-z0-9_]{1,64}");
  }
  EXPECT_NO_THROW(SecretStore::checkName(QString(64, u'a')));
  EXPECT_NO_THROW(SecretStore::checkName(SecureBox::kKeyItem));
  // The check comes before the channel is used, so even the four readItem() calls never reached
  // the host.
  EXPECT_EQ(host.calls().size(), 0);
}

}  // namespace
}  // namespace quillon
