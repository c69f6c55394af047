// The download road against the panel stand-in: the encrypted road with its
// key refresh and locks, the plain and manual roads, the key's life cycle,
// and the end-to-end sign-up.
#include "account_fixture.h"

using namespace quillon;
using namespace quillon::testkit;
using namespace Qt::StringLiterals;

namespace {

struct Outcome {
  QList<ProxyNode> nodes;
  std::optional<SubCryptoReason> locked;
  bool lockedWithoutKey = false;
  bool empty = false;
  QString error;
};

class SubscriptionRoad : public AccountTest {
 protected:
  Outcome fetch(const QString &url, bool airport = true, bool bust = false) {
    auto go = [](QString url, bool airport, bool bust) -> QCoro::Task<Outcome> {
      Outcome o;
      try {
        const Subscription::FetchOptions options{.airport = airport, .bustCache = bust};
        o.nodes = co_await Subscription::fetch(url, options);
      } catch (const LockedSubscription &e) {
        o.locked = e.reason();
        o.lockedWithoutKey = !e.hasKey();
      } catch (const EmptySubscription &) {
        o.empty = true;
      } catch (const SubscriptionError &e) {
        o.error = e.text();
      }
      co_return o;
    };
    return finish(go(url, airport, bust));
  }
  void subVariant(const std::string &variant, int times = -1) {
    panel.addFault({.route = "sub", .times = times, .variant = variant});
  }
};

TEST_F(SubscriptionRoad, EncryptedDownloadSendsIvAndVersionAndOpens) {
  const Outcome o = fetch(subUrl);
  ASSERT_EQ(o.nodes.size(), 3);
  EXPECT_EQ(o.nodes[1].name, u"B b");
  const auto subs = panel.journal("sub");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(PanelSubCrypto::isV1Iv(q(subs[0].header("x-iv"))));
  EXPECT_EQ(subs[0].header("x-key-version"), "1");
  EXPECT_EQ(subs[0].header("cache-control"), "no-cache");
  EXPECT_EQ(hits("me/subscription-key"), 1u);
  EXPECT_TRUE(diagLog.contains(u"订阅钥匙: 拿到第 1 版"_s));

  // The stored key is reused; a fresh IV goes with every download.
  EXPECT_EQ(fetch(subUrl).nodes.size(), 3);
  EXPECT_EQ(hits("me/subscription-key"), 1u);
  const auto again = panel.journal("sub");
  EXPECT_NE(again[0].header("x-iv"), again[1].header("x-iv"));
  expectLogClean();
}

TEST_F(SubscriptionRoad, WrongDigestRefreshesTheKeyOnceThenLocks) {
  subVariant("wrong-digest");
  const Outcome o = fetch(subUrl);
  EXPECT_EQ(o.locked, SubCryptoReason::decryptFailed);
  const auto subs = panel.journal("sub");
  ASSERT_EQ(subs.size(), 2u);  // never a third download
  EXPECT_FALSE(subs[0].hasParam("_"));
  EXPECT_TRUE(subs[1].hasParam("_"));  // the second one busts caches
  EXPECT_NE(subs[0].header("x-iv"), subs[1].header("x-iv"));
  EXPECT_EQ(hits("me/subscription-key"), 2u);  // one forced refresh
  EXPECT_TRUE(diagLog.contains(u"订阅: 127.0.0.1 加密订阅处理失败(decryptFailed)"_s));
  expectLogClean();

  // Once the panel is right again the next fetch opens.
  panel.clearFaults();
  EXPECT_EQ(fetch(subUrl).nodes.size(), 3);
}

TEST_F(SubscriptionRoad, NewerKeyOpensTheSameBodyWithoutASecondDownload) {
  EXPECT_EQ(fetch(subUrl).nodes.size(), 3);  // key v1 stored
  panel.clearJournal();
  subVariant("newer-key", 1);
  const Outcome o = fetch(subUrl);
  EXPECT_EQ(o.nodes.size(), 3);
  EXPECT_EQ(hits("sub"), 1u);
  EXPECT_EQ(hits("me/subscription-key"), 1u);
  expectLogClean();
}

TEST_F(SubscriptionRoad, RepliesThatLockOrFail) {
  const struct {
    const char *variant;
    std::optional<SubCryptoReason> locked;
    bool empty;
    const char *error;
  } cases[] = {
      {"cipher-shaped-plain", SubCryptoReason::encryptionLost, false, ""},
      {"x-encrypted-yes", SubCryptoReason::encryptionLost, false, ""},
      {"sha-missing", SubCryptoReason::encryptionLost, false, ""},
      {"sha-bad", SubCryptoReason::encryptionLost, false, ""},
      {"version-0", SubCryptoReason::encryptionLost, false, ""},
      {"version-01", SubCryptoReason::encryptionLost, false, ""},
      {"version-big", SubCryptoReason::encryptionLost, false, ""},
      {"not-utf8", SubCryptoReason::decryptFailed, false, ""},
      {"blank", std::nullopt, true, ""},
      {"403", std::nullopt, false, "订阅拉取失败（状态 403）← 127.0.0.1"},
      {"html", std::nullopt, false, "订阅拉取失败（返回的是网页不是订阅，可能被拦截）← 127.0.0.1"},
  };
  for (const auto &c : cases) {
    panel.clearFaults();
    subVariant(c.variant);
    const Outcome o = fetch(subUrl);
    EXPECT_TRUE(o.nodes.isEmpty()) << c.variant;
    EXPECT_EQ(o.locked, c.locked) << c.variant;
    EXPECT_EQ(o.empty, c.empty) << c.variant;
    EXPECT_EQ(o.error, QString::fromUtf8(c.error)) << c.variant;
  }
  // A plain answer with nodes is taken even though an IV went out.
  panel.clearFaults();
  subVariant("plain");
  EXPECT_EQ(fetch(subUrl).nodes.size(), 3);
  expectLogClean();
}

TEST_F(SubscriptionRoad, WithoutAKeyEndpointPlainStillWorksAndRequiredLocks) {
  panel.addFault({.route = "me/subscription-key", .variant = "404"});
  panel.edit([](panel::State &s) { s.account(kEmail)->subCipher = "off"; });
  EXPECT_EQ(fetch(subUrl).nodes.size(), 3);
  EXPECT_FALSE(panel.journal("sub")[0].hasHeader("x-iv"));

  panel.edit([](panel::State &s) { s.account(kEmail)->subCipher = "required"; });
  EXPECT_EQ(fetch(subUrl).locked, SubCryptoReason::keyUnavailable);

  panel.clearFaults();
  panel.addFault({.route = "me/subscription-key", .variant = "key-33"});
  EXPECT_EQ(fetch(subUrl).locked, SubCryptoReason::keyMalformed);
}

// A download whose connection ends short of its announced length, or before
// its last chunk, is no subscription: the fetch fails as the network, on the
// named-host road (the system engine) as on the IP one, plain or manual.
TEST_F(SubscriptionRoad, ACutDownloadIsNeverAShorterList) {
  panel.addFault({.route = "me/subscription-key", .variant = "404"});
  panel.edit([](panel::State &s) { s.account(kEmail)->subCipher = "off"; });
  for (const char *host : {"localhost", "127.0.0.1"}) {
    QString url = subUrl;
    url.replace(u"127.0.0.1"_s, QString::fromLatin1(host));
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(host) + (chunked ? " chunked" : " sized"));
      panel.addFault({.route = "sub", .cutAt = 40, .chunked = chunked});
      const Outcome panelRoad = fetch(url);
      EXPECT_TRUE(panelRoad.nodes.isEmpty()) << panelRoad.nodes.size();
      EXPECT_EQ(panelRoad.error, u"订阅拉取失败（连不上或空响应）← "_s + QString::fromLatin1(host));
      const Outcome manual = fetch(url, false);
      EXPECT_TRUE(manual.nodes.isEmpty()) << manual.nodes.size();
      EXPECT_EQ(manual.error, u"订阅拉取失败(连不上或空响应) ← "_s + QString::fromLatin1(host));
      panel.clearFaults();
      panel.addFault({.route = "me/subscription-key", .variant = "404"});
    }
    EXPECT_EQ(fetch(url).nodes.size(), 3) << "whole again";
  }
}

// A subscription sent gzip-compressed (encrypted or plain) is unpacked and
// read. One past the cap on answers is a failed download with a text of its
// own, after that one download, on both engines and in both modes, never a
// list without nodes (which would blame the account): one that unpacks past
// it (10 kB on the wire, 10 MB of zeros), one that never ends, and 2 GiB
// announced by its length.
TEST_F(SubscriptionRoad, ACompressedAnswerIsReadAndOnePastTheCapIsAFailedDownload) {
  panel.addFault({.route = "sub", .gzip = true});
  EXPECT_EQ(fetch(subUrl).nodes.size(), 3) << "encrypted";
  EXPECT_TRUE(panel.journal("sub").back().hasHeader("x-iv"));
  EXPECT_EQ(fetch(subUrl, false).nodes.size(), 3) << "manual";
  panel.clearFaults();

  const std::vector<std::pair<const char *, panel::Fault>> faults = {
      {"bomb", {.route = "sub", .status = 200, .zeroBytes = 10'000'000, .gzip = true}},
      {"endless", {.route = "sub", .streamBytes = -1}},
      {"2 GiB", {.route = "sub", .streamBytes = 2LL << 30}},
  };
  for (const auto &[name, fault] : faults) {
    panel.clearFaults();
    panel.addFault(fault);
    for (const char *host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(name) + " on " + host);
      QString url = subUrl;
      url.replace(u"127.0.0.1"_s, QString::fromLatin1(host));
      size_t before = hits("sub");
      const Outcome panelRoad = fetch(url, true, true);
      EXPECT_TRUE(panelRoad.nodes.isEmpty());
      EXPECT_FALSE(panelRoad.empty);
      EXPECT_EQ(panelRoad.error, u"订阅拉取失败（回应太大，超过 8 MB 上限）← "_s + QString::fromLatin1(host));
      EXPECT_EQ(hits("sub") - before, 1u) << "no second download, without the cache buster or with a new IV";
      before = hits("sub");
      const Outcome manual = fetch(url, false, true);
      EXPECT_FALSE(manual.empty);
      EXPECT_EQ(manual.error, u"订阅拉取失败(回应太大,超过 8 MB 上限) ← "_s + QString::fromLatin1(host));
      EXPECT_EQ(hits("sub") - before, 1u);
    }
  }
  expectLogClean();
}

TEST_F(SubscriptionRoad, CacheBusterFallsBackOnAPageButNotOnA403) {
  panel.addFault({.route = "sub", .times = 1, .variant = "html"});
  EXPECT_EQ(fetch(subUrl, true, true).nodes.size(), 3);
  auto subs = panel.journal("sub");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_TRUE(subs[0].hasParam("_"));
  EXPECT_FALSE(subs[1].hasParam("_"));

  panel.clearJournal();
  panel.addFault({.route = "sub", .times = 1, .variant = "403"});
  EXPECT_EQ(fetch(subUrl, true, true).error, u"订阅拉取失败（状态 403）← 127.0.0.1");
  EXPECT_EQ(hits("sub"), 1u);
}

TEST_F(SubscriptionRoad, ManualRoad) {
  panel.edit([](panel::State &s) { s.account(kEmail)->subCipher = "legacy"; });
  Outcome o = fetch(subUrl, false);
  EXPECT_EQ(o.nodes.size(), 3);  // the older cipher, keyed by the URL's token
  EXPECT_FALSE(panel.journal("sub")[0].hasHeader("x-iv"));
  EXPECT_EQ(hits("me/subscription-key"), 0u);

  panel.edit([](panel::State &s) { s.account(kEmail)->subCipher = "auto"; });
  panel.addFault({.route = "sub", .status = 200, .body = "QUJD", .headers = {{"x-encrypted", "1"}}});
  o = fetch(subUrl, false);
  EXPECT_FALSE(o.locked);
  EXPECT_TRUE(o.lockedWithoutKey);

  panel.clearFaults();
  subVariant("blank");  // counts as no answer on the manual road
  EXPECT_EQ(fetch(subUrl, false).error, u"订阅拉取失败(连不上或空响应) ← 127.0.0.1");
  panel.clearFaults();
  subVariant("html");
  EXPECT_EQ(fetch(subUrl, false).error, u"订阅拉取失败(返回的是网页不是订阅(可能被拦截)) ← 127.0.0.1");
  EXPECT_EQ(fetch(u"  "_s, false).error, u"订阅地址为空");
  expectLogClean();
}

TEST_F(SubscriptionRoad, KeyLifeCycle) {
  const auto epoch = Store::accountEpoch();
  const SubKey first = finish(SubscriptionKeys::obtain(epoch, subUrl));
  EXPECT_EQ(first.key, q(accountKey()));
  EXPECT_EQ(first.text(), u"SubKey(v1)");
  ASSERT_TRUE(keychain.contains(u"subscription_key"_s));
  EXPECT_FALSE(keychain.value(u"subscription_key"_s).isEmpty());
  EXPECT_EQ(finish(SubscriptionKeys::obtain(epoch, subUrl)), first);
  EXPECT_EQ(hits("me/subscription-key"), 1u);

  // A key 59 s from its end is fetched anew.
  panel.edit([](panel::State &s) { s.account(kEmail)->keyTtlSeconds = 59; });
  panel.rotateKey(kEmail);
  const SubKey shortLived = finish(SubscriptionKeys::obtain(epoch, subUrl, true));
  ASSERT_TRUE(shortLived.expires);
  finish(SubscriptionKeys::obtain(epoch, subUrl));
  EXPECT_EQ(hits("me/subscription-key"), 3u);

  // An item of another e-mail or URL (another scope) is deleted, never used.
  const QString foreign =
      u"{\"scope\":\"0000000000000000\",\"key\":\""_s + QString(32, u'x') + u"\",\"version\":9,\"expires\":null}"_s;
  keychain.insert(u"subscription_key"_s, foreign);
  const int removesBefore = host.callCount(host::kSecretChannel, host::secret::remove);
  const SubKey mine = finish(SubscriptionKeys::obtain(Store::accountEpoch(), subUrl));
  EXPECT_NE(mine.key, QString(32, u'x'));
  EXPECT_GT(host.callCount(host::kSecretChannel, host::secret::remove), removesBefore);
  EXPECT_EQ(hits("me/subscription-key"), 4u);
  EXPECT_TRUE(keychain.value(u"subscription_key"_s).contains(SubscriptionKeys::_scopeOf(q(kEmail), subUrl)));

  // The account changes while the key answer is on its way: cancelled, nothing kept.
  panel.addFault({.route = "me/subscription-key", .times = 1, .hold = true});
  const auto before = Store::accountEpoch();
  Pending<SubKey> late(SubscriptionKeys::obtain(before, subUrl, true));
  ASSERT_TRUE(pumpUntil([&] { return hits("me/subscription-key") == 5u; }));
  finish(Store::clearAccountNodes());
  EXPECT_FALSE(keychain.contains(u"subscription_key"_s));  // the store's clear forgot it
  panel.releaseHeld();
  pumpUntil([&] { return late.done(); });
  try {
    late.get();
    ADD_FAILURE() << "a key for the old account was returned";
  } catch (const SubKeyFailure &f) {
    EXPECT_EQ(f.kind(), SubKeyFailureKind::cancelled);
  }
  EXPECT_FALSE(keychain.contains(u"subscription_key"_s));
  EXPECT_FALSE(SubscriptionKeys::memoryCopyForTesting());
}

// A key answer of 401 means a lost login only when the panel says it: a page
// that says 401 (a proxy's, on the only base) is a key that could not be had.
TEST_F(SubscriptionRoad, OnlyThePanels401IsALostLoginForTheKey) {
  auto kindOf = [&]() -> std::optional<SubKeyFailureKind> {
    try {
      finish(SubscriptionKeys::obtain(Store::accountEpoch(), subUrl, true));
    } catch (const SubKeyFailure &f) {
      return f.kind();
    }
    return std::nullopt;
  };
  panel.addFault({.route = "me/subscription-key",
                  .status = 401,
                  .body = "<!DOCTYPE html><html><title>401 Unauthorized</title></html>"});
  EXPECT_EQ(kindOf(), SubKeyFailureKind::unavailable);
  panel.clearFaults();
  panel.revokeTokens(kEmail);
  EXPECT_EQ(kindOf(), SubKeyFailureKind::needsLogin);
}

TEST_F(SubscriptionRoad, KeyAnswerChecks) {
  const qint64 now = 1'700'000'000'000;
  auto failure = [&](const char *body) -> QString {
    try {
      SubscriptionKeys::parseResponse(QString::fromUtf8(body), now);
    } catch (const SubKeyFailure &f) {
      EXPECT_EQ(f.kind(), SubKeyFailureKind::malformed);
      return f.detail();
    }
    return u"accepted"_s;
  };
  const std::string key(32, 'k');
  auto body = [&](const std::string &fields) {
    return R"({"data": {"algorithm": "aes-cbc-v1", "key": ")" + key + R"(", "iv_mode": "request")" + fields + "}}";
  };
  EXPECT_EQ(failure("nope"), u"不是 JSON");
  EXPECT_EQ(failure(R"({"data": []})"), u"没有 data");
  EXPECT_EQ(failure(R"({"data": {"algorithm": "aes-cbc-v2"}})"), u"algorithm 不是 aes-cbc-v1");
  EXPECT_EQ(failure((R"({"data": {"algorithm": "aes-cbc-v1", "key": ")" + key + R"(k", "key_version": 0}})").c_str()),
            u"key 不是 32 个合规字符");
  for (const char *v : {"0", "2147483648", "1.0", "\"1\""})
    EXPECT_EQ(failure(body(std::string(R"(, "key_version": )") + v).c_str()), u"key_version 不是 1~2^31-1 的整数") << v;
  EXPECT_EQ(failure(body(R"(, "key_version": 1, "expires_at": 1700000000)").c_str()), u"expires_at 不是将来的整数");
  EXPECT_EQ(failure(body(R"(, "key_version": 2147483647, "expires_at": null)").c_str()), u"accepted");
  EXPECT_EQ(failure(body(R"(, "key_version": 1, "expires_at": 1700000001)").c_str()), u"accepted");
}

TEST_F(SubscriptionRoad, EpochMovedDuringTheDownload) {
  finish(SubscriptionKeys::obtain(Store::accountEpoch(), subUrl));
  panel.addFault({.route = "sub", .times = 1, .hold = true});
  auto go = [](QString url) -> QCoro::Task<QString> {
    try {
      const Subscription::FetchOptions options{.airport = true};
      co_await Subscription::fetch(url, options);
    } catch (const SubscriptionError &e) {
      co_return e.text();
    }
    co_return QString();
  };
  Pending<QString> p(go(subUrl));
  ASSERT_TRUE(pumpUntil([&] { return hits("sub") == 1u; }));
  finish(Store::clearAccountNodes());
  panel.releaseHeld();
  EXPECT_EQ(p.finish(), u"订阅更新途中账号变了，这次作废");
}

// Sign up with a proof of work, sign in with the token it gives, refresh the
// session, then fetch the key and the encrypted subscription.
TEST_F(SubscriptionRoad, SignUpToNodeListEndToEnd) {
  panel.edit([](panel::State &s) { s.pow.maxnumber = 30000; });
  const QString email = u"new@x.test"_s;
  const AuthResult code = finish(Auth::sendEmailCode(email, false));
  ASSERT_FALSE(code.error) << code.error->toStdString();
  const auto codeEntries = panel.journal("auth/email-code");
  ASSERT_EQ(codeEntries.size(), 2u);  // 428, then with the proof
  EXPECT_FALSE(codeEntries[0].hasHeader("x-ql-pow"));
  EXPECT_TRUE(codeEntries[1].hasHeader("x-ql-pow"));
  EXPECT_EQ(codeEntries[1].field("purpose"), "register");

  const AuthResult signup =
      finish(Auth::registerAccount(email, q(panel.emailCode("new@x.test")), u"QUILLON"_s, u"password-1"_s));
  ASSERT_FALSE(signup.error) << signup.error->toStdString();
  ASSERT_TRUE(signup.token);
  EXPECT_EQ(panel.journal("auth/signup").back().status, 200);

  // The new account buys nothing here: give it a plan and links on the panel.
  panel.edit([this](panel::State &s) {
    panel::Account *a = s.account("new@x.test");
    a->planId = 1;
    a->transferEnable = 10LL << 30;
    a->expiredAt = s.now() + 86400;
    a->links = links;
  });
  finish(Store::clearAccountNodes());
  finish(Store::saveAuth(*signup.token, email));
  int told = 0;
  const int id = SubscriptionRefresh::addListener([&](const AirportSession &) { ++told; });
  const auto session = finish(SubscriptionRefresh::now());
  SubscriptionRefresh::removeListener(id);
  ASSERT_TRUE(session);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(session->planId, 1);
  EXPECT_TRUE(finish(Store::getSession()));

  const Outcome o = fetch(session->subscribeUrl);
  ASSERT_EQ(o.nodes.size(), 3);
  EXPECT_EQ(o.nodes[0].link, q(links[0]));
  EXPECT_TRUE(panel.journal("sub").back().hasHeader("x-iv"));
  for (const QString &line : diagLog) EXPECT_FALSE(line.contains(*signup.token)) << line.toStdString();
}

}  // namespace
