// Store: sealed values, the account epoch, sign-in and the plain preferences.
#include "store_fixture.h"

#include "custom_rules.h"
#include "node.h"
#include "node_list_facts.h"
#include "worker_hold.h"
#include "services/secure_box.h"
#include "store.h"

#include "core/worker.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quillon {
namespace {

using namespace Qt::Literals::StringLiterals;
using testkit::FakeAnswer;
using testkit::StoreFixture;

// Runs Store's coroutines against the fixture's in-memory prefs and keychain, and in three tests
// against a real settings file. Many tests start several operations, hold one answer (the store
// becoming ready, a keychain reply, the background worker), then release it and check what was
// stored and in which order. The account epoch ties them together: saves bound to an account carry
// the epoch they were asked under, and clearing raises it, so a save with an older epoch is
// dropped at its write. restart() stands between a write and its read wherever the sealing key
// must come from the keychain again.
QList<ProxyNode> someNodes() {
  return {ProxyNode{QStringLiteral("香港 01"), QStringLiteral("trojan://pw@hk.example.net:443#香港 01")},
          ProxyNode{QStringLiteral("Tokyo, \"2\""), QStringLiteral("ss://YWVzLTEyOC1nY206cHc@1.2.3.4:8388")}};
}

class StoreTest : public StoreFixture {};

TEST_F(StoreTest, SecretsAreSealedAndReadBack) {
  // The sign-in has to come first: with no token stored yet it clears the node data and raises the
  // epoch, so nodes or a subscription saved before it would be lost. That is also why the saves
  // below ask for the epoch afresh.
  run(Store::saveAuth(QStringLiteral("tok-123456"), QStringLiteral("Me@Example.com")));
  run(Store::saveNodes(someNodes(), Store::accountEpoch()));
  run(Store::saveSub(QStringLiteral("https://sub.example.net/s?token=abc"), Store::accountEpoch()));
  Json session = {{"planName", "年付"}, {"used", 1}};
  run(Store::saveSession(session));

  for (QStringView key : {pref::airportToken, pref::airportEmail, pref::nodes, pref::subUrl, pref::airportSession}) {
    EXPECT_TRUE(SecureBox::isSealed(stored(key))) << key.toString().toStdString();
  }
  EXPECT_FALSE(stored(pref::nodes).contains(u"trojan"));
  // All five sealed values share one key, so the keychain holds a single item however many values
  // are sealed.
  EXPECT_EQ(keychain.size(), 1);
  EXPECT_TRUE(keychain.contains(SecureBox::kKeyItem.toString()));

  restart();  // read through the keychain again, as the next run would
  EXPECT_EQ(run(Store::getToken()), QStringLiteral("tok-123456"));
  EXPECT_EQ(run(Store::getEmail()), QStringLiteral("Me@Example.com"));
  EXPECT_EQ(run(Store::getNodes()), someNodes());
  EXPECT_EQ(run(Store::getSub()), QStringLiteral("https://sub.example.net/s?token=abc"));
  EXPECT_EQ(run(Store::getSession()), std::optional<Json>(session));
  // An exact comparison, which holds only while the fixture's clock stands still between the save
  // and this read.
  EXPECT_EQ(run(Store::getNodesUpdatedAt()), clock.wallMs());
  EXPECT_TRUE(run(Store::getSessionAt()).has_value());
}

TEST_F(StoreTest, ClearValueOfAnEarlierVersionIsReadThenSealedAtItsNextWrite) {
  // Put straight into the backing map, past Store, so both values lie there in clear text.
  prefs->data.insert(pref::subUrl.toString(), QStringLiteral("https://old.example.net/sub"));
  prefs->data.insert(pref::airportToken.toString(), QStringLiteral("plain-token"));
  EXPECT_EQ(run(Store::getSub()), QStringLiteral("https://old.example.net/sub"));
  EXPECT_EQ(run(Store::getToken()), QStringLiteral("plain-token"));
  EXPECT_EQ(keychainCalls(host::secret::get), 0);  // no key needed to read clear text

  // The text is the same as the one already stored. The write must still happen, because it is
  // what turns the clear value into a sealed one.
  run(Store::saveSub(QStringLiteral("https://old.example.net/sub"), Store::accountEpoch()));
  EXPECT_TRUE(SecureBox::isSealed(stored(pref::subUrl)));
  EXPECT_EQ(run(Store::getSub()), QStringLiteral("https://old.example.net/sub"));
}

TEST_F(StoreTest, AlteredOrKeylessSealedValueReadsAsAbsent) {
  run(Store::saveAuth(QStringLiteral("tok-123456"), QStringLiteral("a@b.c")));
  QString sealed = stored(pref::airportToken);
  const qsizetype at = sealed.size() - 6;
  // The replacement differs from the old character in both branches: an A becomes B, anything else
  // becomes A. Writing a fixed letter could leave the value unchanged and the test would then
  // prove nothing.
  sealed[at] = sealed[at] == u'A' ? u'B' : u'A';
  prefs->data.insert(pref::airportToken.toString(), sealed);
  EXPECT_EQ(run(Store::getToken()), QString());
  // The e-mail is sealed on its own, so damage to the token does not reach it.
  EXPECT_EQ(run(Store::getEmail()), QStringLiteral("a@b.c"));

  // The key item is gone for good: sealed values read as absent.
  keychain.clear();
  // Without the restart, a key still held in memory could open the values and hide the loss of the
  // keychain item.
  restart();
  EXPECT_EQ(run(Store::getEmail()), QString());
  // The one call comes from saveAuth at the top. A second would mean that reading had made a new
  // key, which could not open the old values anyway.
  EXPECT_EQ(keychainCalls(host::secret::set), 1);  // reading never creates a key
}

// A write for the previous account that reaches its write after the clear is dropped.
TEST_F(StoreTest, WriteStartedBeforeClearAndFinishedAfterItIsDropped) {
  const Store::Epoch before = Store::accountEpoch();
  // Each of the three saves takes one hold and stops before its write, carrying the epoch read
  // above. The clear that follows then overtakes them.
  prefs->holdNextReady = 3;
  auto nodes = Store::saveNodes(someNodes(), before);
  auto selected = Store::saveSelected(4, before);
  auto sub = Store::saveSub(QStringLiteral("https://x.example.net/"), before);
  EXPECT_EQ(prefs->heldReadies(), 3);

  auto clear = Store::clearAccountNodes();
  EXPECT_EQ(Store::accountEpoch(), before + 1);  // raised before anything waits
  while (prefs->heldReadies() > 0) prefs->releaseReady();
  run(std::move(nodes));
  run(std::move(selected));
  run(std::move(sub));
  run(std::move(clear));
  for (QStringView key : {pref::nodes, pref::nodesUpdatedAt, pref::selected, pref::subUrl})
    EXPECT_FALSE(has(key)) << key.toString().toStdString();

  // Without an epoch the session takes the current one and is written.
  run(Store::saveSession(Json{{"planName", "x"}}));
  EXPECT_TRUE(has(pref::airportSession));
  EXPECT_TRUE(has(pref::airportSessionAt));
}

TEST_F(StoreTest, EpochIsComparedAfterSealing) {
  run(Store::saveAuth(QStringLiteral("tok-123456"), QStringLiteral("a@b.c")));  // key exists
  restart();
  // The save starts under a matching epoch and stops here for its key; the clear then raises the
  // epoch, and only after that does the key arrive. A comparison made before sealing would have
  // passed and left the old account's latencies in the store.
  host.once(host::kSecretChannel, host::secret::get, FakeAnswer::hold());
  const Store::Epoch before = Store::accountEpoch();
  auto save = Store::saveLatencyCache(QStringLiteral("{\"hk\":35}"), before);  // waits for the key
  auto clear = Store::clearAccountNodes();
  // The count of one proves that the save really was waiting for the key when the clear came. With
  // zero, the order under test would not have occurred.
  ASSERT_EQ(host.releaseAll(host::kSecretChannel, host::secret::get,
                            FakeAnswer::value(keychain.value(SecureBox::kKeyItem.toString()))),
            1);
  run(std::move(save));
  run(std::move(clear));
  EXPECT_FALSE(has(pref::latencyCache));
}

TEST_F(StoreTest, SaveAuthClearsOnlyWhenTheAccountChanged) {
  // The third argument is the stored token: when it is empty, equal addresses still count as a
  // change.
  EXPECT_TRUE(Store::accountChanged(u"a@b.c", u"a@b.c", u""));
  EXPECT_FALSE(Store::accountChanged(u" A@B.C ", u"a@b.c\t", u"tok"));
  EXPECT_TRUE(Store::accountChanged(u"x@b.c", u"a@b.c", u"tok"));

  int forgot = 0;
  // The forgetter stands in for the deletion of the subscription key and counts the clearings. It
  // holds the local counter by reference, so no clearing may run through it after this test
  // returns.
  Store::setSubscriptionKeyForgetter([&forgot]() -> QCoro::Task<> {
    ++forgot;
    co_return;
  });
  // No token stored: cleared even for the same e-mail.
  run(Store::saveNodes(someNodes(), Store::accountEpoch()));
  run(Store::saveAuth(QStringLiteral("tok-1"), QStringLiteral("a@b.c")));
  // The epoch starts at 0 in a fresh store, and this first sign-in raises it once. The nodes saved
  // under epoch 0 go with it.
  EXPECT_EQ(Store::accountEpoch(), 1);
  EXPECT_EQ(forgot, 1);
  EXPECT_FALSE(has(pref::nodes));

  // Same account in another case and with spaces: nothing cleared.
  run(Store::saveNodes(someNodes(), Store::accountEpoch()));
  run(Store::saveAuth(QStringLiteral("tok-2"), QStringLiteral("  A@B.C ")));
  EXPECT_EQ(Store::accountEpoch(), 1);
  EXPECT_EQ(forgot, 1);
  EXPECT_EQ(run(Store::getNodes()), someNodes());
  EXPECT_EQ(run(Store::getToken()), QStringLiteral("tok-2"));

  // Another account: cleared, its session and reminder day with it (a sign-in
  // whose session fetch fails must not show the previous account's plan).
  run(Store::saveSession(Json{{"planName", "a's plan"}}));
  prefs->data.insert(pref::planAlertShown.toString(), QStringLiteral("2026-3-02"));
  run(Store::saveAuth(QStringLiteral("tok-3"), QStringLiteral("other@b.c")));
  EXPECT_EQ(Store::accountEpoch(), 2);
  EXPECT_EQ(forgot, 2);
  EXPECT_TRUE(run(Store::getNodes()).isEmpty());
  EXPECT_EQ(run(Store::getSession()), std::nullopt);
  EXPECT_FALSE(has(pref::airportSessionAt));
  EXPECT_FALSE(has(pref::planAlertShown));
  EXPECT_EQ(run(Store::getEmail()), QStringLiteral("other@b.c"));
}

TEST_F(StoreTest, AFailedReadOfTheStoredAccountCountsAsChanged) {
  run(Store::saveAuth(QStringLiteral("tok-1"), QStringLiteral("a@b.c")));
  run(Store::saveNodes(someNodes(), Store::accountEpoch()));
  const Store::Epoch epoch = Store::accountEpoch();
  prefs->failReads = true;
  // The e-mail is the stored one and a token exists, so a working read would have cleared nothing.
  // When the account can't be compared, clearing is chosen over keeping what may be another
  // account's nodes.
  run(Store::saveAuth(QStringLiteral("tok-2"), QStringLiteral("a@b.c")));
  // Reads must work again before the checks, since getToken reads through the same store.
  prefs->failReads = false;
  EXPECT_EQ(Store::accountEpoch(), epoch + 1);
  EXPECT_FALSE(has(pref::nodes));
  EXPECT_EQ(run(Store::getToken()), QStringLiteral("tok-2"));
}

TEST_F(StoreTest, ClearingWithoutAForgetterDeletesTheSubscriptionKeyItem) {
  keychain.insert(QStringLiteral("subscription_key"), QStringLiteral("k"));
  // A literal 0 matches because nothing in this test has raised the epoch yet.
  run(Store::saveNodes(someNodes(), 0));
  // Drops the log entries of the save above, so that the list below holds the removals alone.
  prefs->writes.clear();
  run(Store::clearAccountNodes());
  EXPECT_FALSE(keychain.contains(QStringLiteral("subscription_key")));
  // Pins the order of the removals as well as the set.
  EXPECT_EQ(prefs->writes, (QStringList{u"remove nodes"_s, u"remove selected"_s, u"remove pref_nodes_updated_at"_s,
                                        u"remove latency_cache"_s, u"remove sub_url"_s}));
  // A failing deletion does not stop the clearing.
  host.once(host::kSecretChannel, host::secret::remove, FakeAnswer::hold());
  run(Store::saveNodes(someNodes(), Store::accountEpoch()));
  // Nobody releases the held keychain removal. The clearing has to give up waiting as virtual time
  // passes and then go on to the node data.
  run(Store::clearAccountNodes());
  EXPECT_FALSE(has(pref::nodes));
}

TEST_F(StoreTest, ClearAuthKeepsTheNodeDataAndMovesTheEpoch) {
  run(Store::saveAuth(QStringLiteral("tok-1"), QStringLiteral("a@b.c")));
  run(Store::saveSession(Json{{"planName", "x"}}));
  run(Store::saveNodes(someNodes(), Store::accountEpoch()));
  prefs->data.insert(pref::planAlertShown.toString(), QStringLiteral("2026-3-02"));
  prefs->writes.clear();
  const Store::Epoch epoch = Store::accountEpoch();
  // A logout takes the token, the e-mail, the session with its time and the reminder day. The node
  // list is left to clearAccountNodes, which a full logout calls as well.
  run(Store::clearAuth());
  EXPECT_EQ(prefs->writes,
            (QStringList{u"remove plan_alert_shown"_s, u"remove airport_token"_s, u"remove airport_email"_s,
                         u"remove airport_session"_s, u"remove airport_session_at"_s}));
  // Writes still on their way for the login that went are dropped.
  EXPECT_EQ(Store::accountEpoch(), epoch + 1);
  EXPECT_EQ(run(Store::getNodes()), someNodes());
  EXPECT_EQ(run(Store::getToken()), QString());
}

// A sign-in asked while a logout waits for the store lands after it, whole,
// whether it moves the epoch (another account) or not (the same one).
TEST_F(StoreTest, ASignInAskedDuringALogoutLandsWholeAfterIt) {
  // Token and e-mail are compared as a pair, so a mixed result, such as the new token beside an
  // empty e-mail, fails.
  const auto login = [this] { return std::pair(run(Store::getToken()), run(Store::getEmail())); };
  using Login = std::pair<QString, QString>;
  for (const QString &email : {u"a@x.test"_s, u"b@x.test"_s}) {
    SCOPED_TRACE(email.toStdString());
    run(Store::saveAuth(u"tok-b"_s, u"b@x.test"_s));
    prefs->holdNextReady = 1;
    auto clear = Store::clearAuth();
    // Lets the logout reach its hold before the sign-in is asked. Otherwise the sign-in could be
    // the one that takes the hold, and the order would be reversed.
    testkit::drainEvents();
    ASSERT_EQ(prefs->heldReadies(), 1);
    auto save = Store::saveAuth(u"tok-a"_s, email);
    testkit::drainEvents();
    prefs->releaseReady();
    run(std::move(clear));
    run(std::move(save));
    EXPECT_EQ(login(), Login(u"tok-a"_s, email));
  }
}

// A logout, or another sign-in, that comes while a sign-in's save waits (for
// the keychain, for the worker writing the file) wins: nothing of that login
// stays and the gate is not told of it. Alone, the same sign-in stores the
// login whole and tells it once.
TEST_F(StoreTest, ALogoutOrAnotherSignInDuringASignInsSaveWins) {
  QTemporaryDir dir;
  const QString file = dir.path() + QStringLiteral("/Quillon.conf");
  int told = 0;
  // The connection ends when this object is destroyed. It is declared after the counter and so
  // goes before it, which keeps the long-lived signal from calling into a dead local.
  QObject receiver;
  QObject::connect(&Store::loginSignal(), &LoginSignal::stored, &receiver, [&told] { ++told; });
  // The whole logout: node data first, then the login. Each of the two steps raises the epoch, so
  // a sign-in's save that is still waiting finds itself outdated.
  const auto logout = []() -> QCoro::Task<> {
    co_await Store::clearAccountNodes();
    co_await Store::clearAuth();
  };
  // Events only: the worker may be held, and virtual time would end the
  // keychain's waits.
  const auto settle = [] {
    // One pass may resume a coroutine that posts the next event, so repeated passes carry a chain
    // of awaits as far as it gets without time moving.
    for (int i = 0; i < 20; ++i) testkit::drainEvents();
  };
  // The place where the sign-in's save is stopped while something else happens.
  enum class Wait { KeychainRead, KeyForgotten, TurnBehindAWrite, ItsOwnWrite };
  struct Case {
    const char *what;
    Wait wait;
  };
  const Case cases[] = {
      {"reading the stored login through the keychain", Wait::KeychainRead},
      {"forgetting the previous account's subscription key", Wait::KeyForgotten},
      {"behind an earlier write on the worker", Wait::TurnBehindAWrite},
      {"its own write on the worker", Wait::ItsOwnWrite},
  };
  // What happens while the save is stopped. Alone is the control: it shows that the wait by itself
  // loses nothing.
  enum class Then { Alone, LoggedOut, SignedInAgain };
  const std::pair<Then, const char *> thens[] = {
      {Then::Alone, "alone"}, {Then::LoggedOut, "logged out meanwhile"}, {Then::SignedInAgain, "c signs in meanwhile"}};
  for (const Case &c : cases) {
    for (const auto &[then, how] : thens) {
      SCOPED_TRACE(std::string(c.what) + ", " + how);
      // Four waits times three continuations make twelve rounds. Each starts without a settings
      // file and then stores b's login, nodes and session, so that there is a previous account to
      // replace.
      Store::resetForTesting();
      QFile::remove(file);
      Store::setBackend(std::make_shared<SettingsPrefs>(file));
      run(Store::saveAuth(u"tok-b"_s, u"b@x.test"_s));
      run(Store::saveNodes(someNodes(), Store::accountEpoch()));
      run(Store::saveSession(Json{{"planName", "b's plan"}}));
      // Reset only now, since b's own sign-in is announced too.
      told = 0;
      // Kept for the held keychain read, which is answered with the real key later on.
      const QString key = keychain.value(SecureBox::kKeyItem.toString());
      std::optional<testkit::WorkerHold> hold;
      if (c.wait == Wait::KeychainRead) {
        // Makes Store forget the key, so that reading b's stored login has to ask the keychain and
        // stops at the held reply.
        restart();
        host.once(host::kSecretChannel, host::secret::get, FakeAnswer::hold());
      }
      if (c.wait == Wait::KeyForgotten) host.once(host::kSecretChannel, host::secret::remove, FakeAnswer::hold());
      if (c.wait == Wait::TurnBehindAWrite || c.wait == Wait::ItsOwnWrite) hold.emplace();
      // With the worker held, this write occupies the place ahead of the sign-in's, which then
      // waits for its turn. Without it the sign-in gets as far as its own write and waits there.
      if (c.wait == Wait::TurnBehindAWrite) spawn(Store::saveMode(u"Global"_s));
      settle();

      auto save = Store::saveAuth(u"tok-a"_s, u"a@x.test"_s);
      settle();
      if (c.wait == Wait::KeychainRead || c.wait == Wait::KeyForgotten) {
        // Proves that the save stands at the keychain call meant for this round before anything
        // else is started.
        ASSERT_EQ(host.pending().size(), 1);
      }
      // Empty when the sign-in runs alone. QCoro tasks start as soon as they are called, so
      // filling this already begins the logout or the second sign-in.
      std::optional<QCoro::Task<>> later;
      if (then == Then::LoggedOut) later.emplace(logout());
      if (then == Then::SignedInAgain) later.emplace(Store::saveAuth(u"tok-c"_s, u"c@x.test"_s));
      settle();
      if (c.wait == Wait::KeychainRead) {
        host.releaseAll(host::kSecretChannel, host::secret::get, FakeAnswer::value(key));
      }
      if (c.wait == Wait::KeyForgotten)
        host.releaseAll(host::kSecretChannel, host::secret::remove, FakeAnswer::value());
      // Only now can the worker write the file, with the sign-in and its successor both already
      // asked for.
      if (hold) hold->release();
      run(std::move(save));
      if (later) run(std::move(*later));

      // As the next run reads it.
      Store::setBackend(std::make_shared<SettingsPrefs>(file));
      // Together with the new backend above, this leaves nothing in memory to answer from: the
      // login must come from the file and the key from the keychain.
      restart();
      using Login = std::pair<QString, QString>;
      const Login login{run(Store::getToken()), run(Store::getEmail())};
      const Login expected = then == Then::Alone       ? Login(u"tok-a"_s, u"a@x.test"_s)
                             : then == Then::LoggedOut ? Login()
                                                       : Login(u"tok-c"_s, u"c@x.test"_s);
      EXPECT_EQ(login, expected);
      // With c signing in, two saves run but one announcement is expected. Two would mean that a's
      // login was announced although it did not stay.
      EXPECT_EQ(told, then == Then::LoggedOut ? 0 : 1) << "only the login that stays is told";
      // Holds in all twelve rounds: whoever wins, b's nodes and session must not be seen again.
      EXPECT_TRUE(run(Store::getNodes()).isEmpty());
      EXPECT_FALSE(run(Store::getSession()).has_value());
    }
  }
}

// Writes reach the store in the order they were asked for, a short one
// behind a long list whose text is built and sealed off the event loop; a
// write that fails gives its place up and the ones behind it go on.
TEST_F(StoreTest, WritesReachTheStoreInTheOrderAsked) {
  QList<ProxyNode> many;
  // The inclusive bound gives kNodesOnLoop + 1 nodes, one more than the limit, so the list takes
  // the slow road off the loop. With one node fewer the later saves would have nothing slow to
  // overtake.
  for (int i = 0; i <= kNodesOnLoop; ++i) many.append(someNodes()[i % 2]);
  auto list = Store::saveNodes(many, Store::accountEpoch());
  auto mode = Store::saveMode(u"Global"_s);
  auto sub = Store::saveSub(u"https://s.example/"_s, Store::accountEpoch());
  auto selected = Store::saveSelected(3, Store::accountEpoch());
  run(std::move(list));
  run(std::move(mode));
  run(std::move(sub));
  run(std::move(selected));
  // The node save makes two writes, the list and its time, and the mode may not slip in before or
  // between them although it was ready first.
  EXPECT_EQ(prefs->writes, (QStringList{u"set nodes"_s, u"set pref_nodes_updated_at"_s, u"set pref_mode"_s,
                                        u"set sub_url"_s, u"set selected"_s}));

  restart();  // the sealing key must come from the keychain again, which fails
  host.once(host::kSecretChannel, host::secret::get, FakeAnswer::error(u"locked"_s));
  prefs->writes.clear();
  auto failing = Store::saveLatencyCache(u"{}"_s, Store::accountEpoch());
  // A plain preference needs no sealing key, so the keychain error can't touch it directly. It
  // could only be lost by staying stuck behind the failed write.
  auto behind = Store::saveMode(u"Rule"_s);
  EXPECT_THROW(run(std::move(failing)), SecureBoxUnavailable);
  run(std::move(behind));
  EXPECT_EQ(prefs->writes, QStringList{u"set pref_mode"_s});
  // The failed write has to be counted off as well, or the queue would seem busy for good.
  EXPECT_EQ(Store::writesOnTheirWay(), 0);
}

TEST_F(StoreTest, UnreadableStoredDataReadsAsEmpty) {
  struct Row {
    QStringView key;
    QString text;
  };
  // One bad entry spoils the whole list: the first row holds a complete node followed by the
  // number 3 and still reads as empty, not as one node. A missing link and an object in place of
  // the array end the same way.
  const Row rows[] = {
      {pref::nodes, QStringLiteral("[{\"name\":\"a\",\"link\":\"ss://x\"},3]")},
      {pref::nodes, QStringLiteral("[{\"name\":\"a\"}]")},
      {pref::nodes, QStringLiteral("{\"name\":\"a\",\"link\":\"ss://x\"}")},
      {pref::nodes, QStringLiteral("not json")},
      {pref::airportSession, QStringLiteral("[1,2]")},
      {pref::airportSession, QStringLiteral("{broken")},
      {pref::runningSnapshot, QStringLiteral("\"text\"")},
  };
  for (const Row &row : rows) {
    // Cleared for each row so that the one bad value is the only data. The other two getters then
    // see an absent key, which reads as empty too.
    prefs->data.clear();
    prefs->data.insert(row.key.toString(), row.text);  // in the clear, as an earlier version kept it
    EXPECT_TRUE(run(Store::getNodes()).isEmpty()) << row.text.toStdString();
    EXPECT_FALSE(run(Store::getSession()).has_value()) << row.text.toStdString();
    EXPECT_FALSE(run(Store::getRunningSnapshot()).has_value()) << row.text.toStdString();
  }
}

TEST_F(StoreTest, PlainPreferencesAndTheirDefaults) {
  EXPECT_EQ(run(Store::getMode()), QStringLiteral("Rule"));
  EXPECT_TRUE(run(Store::getAutoFastest()));
  EXPECT_TRUE(run(Store::getAutoReconnect()));
  EXPECT_FALSE(run(Store::getCustomRulesOn()));
  EXPECT_EQ(run(Store::getSelected()), 0);
  EXPECT_EQ(run(Store::getNodesUpdatedAt()), 0);
  EXPECT_FALSE(run(Store::getSessionAt()).has_value());
  EXPECT_EQ(run(Store::getPaletteChoice()), (Store::PaletteChoice{}));

  // Modes are matched by exact case, so "global" is not Global and falls back to the default.
  prefs->data.insert(pref::mode.toString(), QStringLiteral("global"));
  EXPECT_EQ(run(Store::getMode()), QStringLiteral("Rule"));
  run(Store::saveMode(QStringLiteral("Global")));
  EXPECT_EQ(run(Store::getMode()), QStringLiteral("Global"));
  run(Store::saveMode(QStringLiteral("anything")));
  // An unknown mode is replaced before the write: the store itself holds Rule, not the text that
  // was passed.
  EXPECT_EQ(stored(pref::mode), QStringLiteral("Rule"));

  // 60 and -1 lie just outside the range 0 to 59, and x is no number. Each is treated as missing
  // and a new value is drawn.
  for (const QString &bad : {QStringLiteral("60"), QStringLiteral("-1"), QStringLiteral("x")}) {
    prefs->data.insert(pref::subRefreshJitter.toString(), bad);
    const int drawn = run(Store::getSubRefreshJitter());
    EXPECT_GE(drawn, 0);
    EXPECT_LE(drawn, 59);
    // The drawn value is stored at once, which is why the next read returns the same one instead
    // of drawing again.
    EXPECT_EQ(prefs->data.value(pref::subRefreshJitter.toString()).toInt(), drawn);
    EXPECT_EQ(run(Store::getSubRefreshJitter()), drawn);
  }
}

TEST_F(StoreTest, TheLatestPaletteChoiceWins) {
  // Both choices wait at the same time, and the older is let go first. It must notice that a newer
  // one was asked for.
  prefs->holdNextReady = 2;
  auto first = Store::setPaletteChoice(QStringLiteral("dark-1"), QStringLiteral("light-1"));
  auto second = Store::setPaletteChoice(QStringLiteral("system"), QStringLiteral("light-2"));
  prefs->releaseReady();
  prefs->releaseReady();
  run(std::move(first));
  run(std::move(second));
  // Two writes and not four: the older choice writes nothing at all, so light-1 is never stored,
  // not even briefly.
  EXPECT_EQ(prefs->writes, (QStringList{u"set pref_palette_light"_s, u"set pref_palette"_s}));
  EXPECT_EQ(run(Store::getPaletteChoice()),
            (Store::PaletteChoice{QStringLiteral("system"), QStringLiteral("light-2")}));
}

TEST_F(StoreTest, RuleEntriesThisVersionCannotReadSurviveASave) {
  const Json future = {{"k", "geosite"}, {"v", "cn"}, {"a", "direct"}};
  const CustomRule old{RuleKind::domain, QStringLiteral("old.example"), RuleAction::proxy};
  // The second argument of encode takes entries as raw JSON, which is how one that fits no
  // CustomRule gets into the stored text.
  prefs->data.insert(pref::customRules.toString(), CustomRules::encode({old}, {future}));
  const CustomRule now{RuleKind::keyword, QStringLiteral("video"), RuleAction::direct};
  run(Store::saveCustomRules({now}));
  // The save replaces the readable rules, so old is gone, but it first picks the unreadable
  // entries out of the stored text and writes them back.
  EXPECT_EQ(stored(pref::customRules), CustomRules::encode({now}, {future}));
  EXPECT_EQ(run(Store::getCustomRules()), QList<CustomRule>{now});
}

// The real store: QSettings in a file of its own, values back exactly.
TEST_F(StoreTest, SettingsFileKeepsValuesExactly) {
  QTemporaryDir dir;
  const QString file = dir.path() + QStringLiteral("/Quillon.conf");
  Store::setBackend(std::make_shared<SettingsPrefs>(file));
  const CustomRule rule{RuleKind::domain, QStringLiteral("ads.example"), RuleAction::reject};
  // Semicolon, quotes, comma, equals sign, line break and backslash all have a meaning in an INI
  // file, and the Chinese text tests the encoding. A value that is not escaped both ways comes
  // back changed or cut.
  const QString odd = QStringLiteral("zh-Hant; \"quoted\", comma = equals\nnew line 中文 \\ back");
  run(Store::saveAuth(QStringLiteral("tok-123456"), QStringLiteral("a@b.c")));
  run(Store::saveNodes(someNodes(), Store::accountEpoch()));
  run(Store::saveSelected(7, Store::accountEpoch()));
  // This and the next value are the opposite of their defaults, so a lost setting can't pass for a
  // stored one.
  run(Store::setAutoFastest(false));
  run(Store::setCustomRulesOn(true));
  run(Store::setLocale(odd));
  run(Store::saveCustomRules({rule}));
  run(Store::setSubRefreshDay(QStringLiteral("2026-03-02")));
  // The first read draws the value and stores it, so the reader opened below must find this same
  // number.
  const int jitter = run(Store::getSubRefreshJitter());

  // A fresh reader of the same file, as the next run.
  Store::setBackend(std::make_shared<SettingsPrefs>(file));
  restart();
  EXPECT_EQ(run(Store::getToken()), QStringLiteral("tok-123456"));
  EXPECT_EQ(run(Store::getNodes()), someNodes());
  EXPECT_EQ(run(Store::getSelected()), 7);
  EXPECT_FALSE(run(Store::getAutoFastest()));
  EXPECT_TRUE(run(Store::getCustomRulesOn()));
  EXPECT_EQ(run(Store::getLocale()), odd);
  EXPECT_EQ(run(Store::getCustomRules()), QList<CustomRule>{rule});
  EXPECT_EQ(run(Store::getSubRefreshDay()), QStringLiteral("2026-03-02"));
  EXPECT_EQ(run(Store::getSubRefreshJitter()), jitter);
  EXPECT_EQ(run(Store::getNodesUpdatedAt()), clock.wallMs());
  // Written through a temporary file and a rename: nothing else is left beside it.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"Quillon.conf"_s});
}

// The file is read and written on the background worker (a file that holds a
// long node list takes more than a frame to write): a read meanwhile answers
// at once with what was written, and the write completes once the file holds
// it. A reload takes what another process wrote, and keeps what this store
// wrote after it asked.
TEST_F(StoreTest, TheSettingsFileIsWrittenOffTheEventLoop) {
  QTemporaryDir dir;
  const QString file = dir.path() + QStringLiteral("/Quillon.conf");
  // Hides the fixture's in-memory prefs: this test talks to the settings backend directly, without
  // Store in between.
  auto prefs = std::make_shared<SettingsPrefs>(file);
  testkit::WorkerHold hold;
  bool written = false;
  QVariant read;
  // The coroutine uses its captures after it has been suspended, so the lambda is kept in a named
  // local that outlives the task. A temporary would be gone by the time the write completes.
  const auto write = [&]() -> QCoro::Task<> {
    co_await prefs->setValue(u"k"_s, u"v"_s);
    written = true;
  };
  const auto readBack = [&]() -> QCoro::Task<> { read = co_await prefs->value(u"k"_s); };
  spawn(write());
  spawn(readBack());
  testkit::drainEvents();
  EXPECT_EQ(read, QVariant(u"v"_s)) << "read at once";
  EXPECT_FALSE(written) << "the file is written on the worker";
  // A separate QSettings looks at the file itself, past the values that the backend holds in
  // memory.
  EXPECT_FALSE(QSettings(file, QSettings::IniFormat).contains(u"k"_s));
  hold.release();
  backgroundWorker().waitForDone();
  // The worker being done is not enough: the waiting coroutine resumes on the event loop, so
  // written turns true only after this pass.
  testkit::drainEvents();
  EXPECT_TRUE(written);
  EXPECT_EQ(QSettings(file, QSettings::IniFormat).value(u"k"_s), QVariant(u"v"_s));

  {
    // Plays another process with its own QSettings on the same file. The sync puts its changes on
    // disk before the backend is asked again.
    QSettings host(file, QSettings::IniFormat);
    host.setValue(u"h"_s, u"from the host"_s);
    host.setValue(u"k"_s, u"overwritten by the host"_s);
    host.sync();
  }
  EXPECT_EQ(run(prefs->value(u"h"_s)), QVariant()) << "not read again before a reload";
  run(prefs->reload());
  EXPECT_EQ(run(prefs->value(u"h"_s)), QVariant(u"from the host"_s));
  EXPECT_EQ(run(prefs->value(u"k"_s)), QVariant(u"overwritten by the host"_s));
  run(prefs->remove(u"h"_s));
  // Checked right after the removal with no further waiting, because remove, like setValue,
  // completes only once the file has changed.
  EXPECT_FALSE(QSettings(file, QSettings::IniFormat).contains(u"h"_s));
}

TEST_F(StoreTest, AFailingStoreFailsTheWrite) {
  // The error has to reach the caller of a plain write and of a sign-in alike; a swallowed one
  // would look like a stored value.
  prefs->failWrites = true;
  EXPECT_THROW(run(Store::saveMode(QStringLiteral("Global"))), PrefsError);
  EXPECT_THROW(run(Store::saveAuth(QStringLiteral("t"), QStringLiteral("e"))), PrefsError);
}

}  // namespace
}  // namespace quillon
