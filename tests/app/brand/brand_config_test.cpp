// The brand configuration: decoding the plain and scrambled forms, reading
// the fields, the merge with a mirror's copy, and the mirror race against
// loopback HTTPS servers.
#include "brand_config.h"
#include "net_fixture.h"

#include <QFile>
#include <QTemporaryDir>

using namespace quillon;
using namespace quillon::testkit;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

using Json = BrandConfig::Json;

// XOR undoes itself, so the same pass with the same key both hides and restores the bytes; Base64
// then makes them printable. The key is taken from BrandConfig, so these documents stay in step
// with the decoder. The prefix is a parameter because the decoder must also cope with none, or
// with blanks after it.
QString scramble(const QByteArray &plain, const QString &prefix = u"QLCFG1."_s) {
  const QByteArray key = BrandConfig::scrambleKey();
  QByteArray bytes = plain;
  // The key repeats: with its 26 bytes, byte 26 of the text meets key[0] again. XOR promotes both
  // operands to int, hence the cast back.
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
  return prefix + QString::fromLatin1(bytes.toBase64());
}

ScriptedReply served(std::string body) {
  ScriptedReply r;
  r.body = std::move(body);
  return r;
}

Json parse(const char *text) { return Json::parse(text); }

// Takes bare u"" literals so that the expected lists stay short. Each is read up to its
// terminating zero.
QStringList list(std::initializer_list<const char16_t *> items) {
  QStringList out;
  for (const char16_t *i : items) out.append(QString::fromUtf16(i));
  return out;
}

// Adds a temporary directory for asset files and HTTPS mirrors to the network fixture. The asset
// path it sets belongs to BrandConfig as a whole and not to this object, so it has to be put back
// after each test.
class Brand : public NetTest {
 protected:
  // Without this reset the path would outlive the test, and the next one to load the built-in
  // asset would look for a file in a directory that has been removed. The body runs before `dir`
  // is destroyed, so the path never points at a deleted file.
  ~Brand() override { BrandConfig::setAssetPathForTest({}); }

  // Writes an asset file and points the loader at it.
  void useAsset(const QByteArray &content) {
    const QString path = dir.filePath(u"brand_config.json"_s);
    QFile f(path);
    // A failed assertion leaves only this helper, not the calling test, which then goes on with
    // the path that was set before.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    // Closing flushes the buffered bytes; the loader opens the file by name and would otherwise
    // find it short or empty.
    f.close();
    BrandConfig::setAssetPathForTest(path);
  }

  // A mirror answering `body` (after `delay` real time).
  std::unique_ptr<TestHttpServer> mirror(std::string body, int status = 200, Millis delay = 0ms, bool hold = false) {
    // HTTPS because the race skips plain HTTP mirrors. The caller has to keep the returned server
    // alive until its fetch is over.
    auto server = std::make_unique<TestHttpServer>(TestHttpServer::Scheme::Https);
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    // A held reply stays back until releaseHeld(), which gives a mirror that accepts the request
    // but does not answer.
    r.hold = hold;
    server->script("/brand.json", {r});
    return server;
  }

  QTemporaryDir dir;
};

TEST_F(Brand, DecodesPlainAndScrambledForms) {
  // The "Ö" takes two bytes in UTF-8, so a decoder that read the bytes as Latin-1 would give a
  // different name and fail the comparison.
  const QByteArray doc = R"({"appName":"Ö Brand","airport":{"name":"x"}})";
  const Json expected = Json::parse(doc.toStdString());
  const std::vector<std::pair<const char *, QString>> usable = {
      {"plain, with blanks around", u"  \n"_s + QString::fromUtf8(doc) + u" \n"_s},
      {"scrambled with prefix", scramble(doc)},
      {"scrambled without prefix", scramble(doc, u""_s)},
      {"scrambled, blanks after the prefix and around", u"  "_s + scramble(doc, u"QLCFG1.   "_s) + u"\n"_s},
  };
  for (const auto &[name, text] : usable) {
    SCOPED_TRACE(name);
    // An empty result means the text is unusable, so it is asserted before it is dereferenced
    // below.
    const auto raw = BrandConfig::_tryParseRaw(text);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, expected);
  }
  // The length is given explicitly. The byte 0xFF cannot occur in UTF-8, so XOR and Base64 both
  // succeed here and only the text decoding can refuse it.
  QByteArray badUtf8("\xff\xfe{}", 4);
  // These must come back as an empty result and not as an exception. Lists are refused in both
  // forms because a configuration has to be a JSON object.
  const std::vector<std::pair<const char *, QString>> unusable = {
      {"brace but not JSON (not tried as scrambled)", u"{ appName: 1"_s},
      {"bad Base64", u"QLCFG1.@@not base64@@"_s},
      {"scrambled JSON list", scramble("[1,2]")},
      {"plain JSON list", u"[{\"appName\":\"x\"}]"_s},
      {"scrambled text that is not UTF-8", scramble(badUtf8)},
      {"empty", u""_s},
      {"prefix alone", u"QLCFG1."_s},
  };
  for (const auto &[name, text] : unusable) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(BrandConfig::_tryParseRaw(text));
  }
  // The length decides where the key starts over; with another one, documents scrambled earlier
  // would no longer decode beyond their first bytes.
  EXPECT_EQ(BrandConfig::scrambleKey().size(), 26);
}

TEST_F(Brand, ReadsEveryFieldAndItsDefault) {
  // An empty object must map to exactly the fallback, so the defaults checked below serve both for
  // missing fields and for a missing configuration.
  const BrandConfig d = BrandConfig::fromJson(Json::object());
  EXPECT_EQ(d, BrandConfig::fallback());
  EXPECT_EQ(d.appName, u"Quillon"_s);
  EXPECT_EQ(d.themeColor, u"#A8321F"_s);
  EXPECT_EQ(d.apiPrefix, u"api/web"_s);
  EXPECT_EQ(d.subRefreshAt, u"04:00"_s);
  EXPECT_EQ(d.aliveRefreshSeconds, 300);
  EXPECT_FALSE(d.airportMode());

  // Wrong types, blanks and list or single values are mixed on purpose, so that one document shows
  // how tolerant each field is.
  const BrandConfig c = BrandConfig::fromJson(parse(R"({
    "appName": 123, "themeColor": " #112233 ", "logoUrl": true, "configUrl": " https://m/1 ",
    "airport": {"name": " Air ", "apiBaseUrl": [" https://a.example/api/v2/ ", 7, "", "https://b.example//"],
                "apiPrefix": "/api/v2/"},
    "crispId": " cid ", "crispGreetBase": " g ", "update": {"version": " 1.2 ", "note": " n "},
    "websiteUrl": ["https://w", "https://w", " "], "speedTestUrl": "https://s/204", "speedTestMode": " fast ",
    "subRefreshAt": " 5:30 ", "aliveRefreshSeconds": " 90 ",
    "updateDownload": {"sites": ["https://dl.example/", "http://plain.example"], "slugs": {"macos": "q-app"}},
    "unknown": 1})"));
  // Scalars of another type are turned into text: 123 becomes "123" and, below, true becomes
  // "true".
  EXPECT_EQ(c.appName, u"123"_s);
  // The theme colour and the airport name keep their blanks, while the ids, the version, the note
  // and the mode below are trimmed.
  EXPECT_EQ(c.themeColor, u" #112233 "_s);
  EXPECT_EQ(c.logoUrl, u"true"_s);
  EXPECT_EQ(c.airportName, u" Air "_s);
  EXPECT_EQ(c.apiPrefix, u"api/v2"_s);
  EXPECT_EQ(c.apiBases, list({u"https://a.example", u"https://b.example"}));
  EXPECT_TRUE(c.airportMode());
  // A single string counts as a list of one.
  EXPECT_EQ(c.configUrls, list({u"https://m/1"}));
  EXPECT_EQ(c.crispId, u"cid"_s);
  EXPECT_EQ(c.crispGreetBase, u"g"_s);
  EXPECT_EQ(c.updateVersion, u"1.2"_s);
  EXPECT_EQ(c.updateNote, u"n"_s);
  // Blank entries go, but repeated ones stay; this list is not made unique.
  EXPECT_EQ(c.websiteUrls, list({u"https://w", u"https://w"}));
  EXPECT_EQ(c.speedTestUrls, list({u"https://s/204"}));
  EXPECT_EQ(c.speedTestMode, u"fast"_s);
  EXPECT_EQ(c.subRefreshAt, u"5:30"_s);
  // A number written as text is accepted, blanks included.
  EXPECT_EQ(c.aliveRefreshSeconds, 90);
  // The plain HTTP site is dropped and the trailing slash of the other is cut.
  EXPECT_EQ(c.updateDownload.sites, list({u"https://dl.example"}));
  EXPECT_EQ(c.updateDownload.slugs.value(u"macos"_s), u"q-app"_s);

  // "airport" and "update" must be objects when present; null is absent.
  EXPECT_THROW(BrandConfig::fromJson(parse(R"({"airport": "https://a"})")), BrandConfigError);
  EXPECT_THROW(BrandConfig::fromJson(parse(R"({"update": [1]})")), BrandConfigError);
  EXPECT_EQ(BrandConfig::fromJson(parse(R"({"airport": null, "appName": null})")), BrandConfig::fallback());
}

TEST_F(Brand, DerivedValues) {
  // One object is reused and only the field under test changes, so the derived values must be
  // computed from the current field on each call.
  BrandConfig c;
  // The result counts minutes from midnight: "4:05" is 4 * 60 + 5 = 245. A full-width colon and
  // blanks around the colon are accepted, but a full-width digit or a three-digit hour is not.
  // Anything outside 0:00 to 23:59 gives no value.
  for (const auto &[at, minute] : std::vector<std::pair<QString, std::optional<int>>>{{u"4:05"_s, 245},
                                                                                      {u"04：30"_s, 270},
                                                                                      {u"23 : 59"_s, 1439},
                                                                                      {u"0:0"_s, 0},
                                                                                      {u"24:00"_s, std::nullopt},
                                                                                      {u"4.30"_s, std::nullopt},
                                                                                      {u"12:60"_s, std::nullopt},
                                                                                      {u""_s, std::nullopt},
                                                                                      {u"004:00"_s, std::nullopt},
                                                                                      {u"４:00"_s, std::nullopt}}) {
    c.subRefreshAt = at;
    EXPECT_EQ(c.subRefreshMinuteOfDay(), minute) << at.toStdString();
  }
  // The field keeps the number as configured, and only the interval is limited to 60 to 3600
  // seconds: 10 waits 60, 7200 waits 3600 and -5 waits 60. Text that is no number, a fraction, or
  // a value too big for 64 bits gives the default of 300.
  for (const auto &[text, seconds, interval] : std::vector<std::tuple<const char *, qint64, qint64>>{
           {R"({"aliveRefreshSeconds": 10})", 10, 60},
           {R"({"aliveRefreshSeconds": 7200})", 7200, 3600},
           {R"({"aliveRefreshSeconds": "soon"})", 300, 300},
           {R"({"aliveRefreshSeconds": 90.5})", 300, 300},
           {R"({"aliveRefreshSeconds": "-5"})", -5, 60},
           {R"({"aliveRefreshSeconds": "99999999999999999999"})", 300, 300}}) {
    const BrandConfig b = BrandConfig::fromJson(parse(text));
    EXPECT_EQ(b.aliveRefreshSeconds, seconds) << text;
    EXPECT_EQ(b.aliveRefreshInterval(), Millis(interval * 1000)) << text;
  }
  // Up to six hex digits are taken as a number and made opaque, so "#FFF" is 0x000FFF with alpha
  // FF and not the white of CSS shorthand. Seven or eight digits carry their own alpha: "#1234567"
  // is 0x01234567. Unreadable text gives the default colour.
  for (const auto &[color, argb] : std::vector<std::pair<QString, quint32>>{{u"#A8321F"_s, 0xFFA8321Fu},
                                                                            {u" 00ff00 "_s, 0xFF00FF00u},
                                                                            {u"#FFF"_s, 0xFF000FFFu},
                                                                            {u"80112233"_s, 0x80112233u},
                                                                            {u"#80112233"_s, 0x80112233u},
                                                                            {u"#1234567"_s, 0x01234567u},
                                                                            {u"red"_s, 0xFFA8321Fu},
                                                                            {u""_s, 0xFFA8321Fu},
                                                                            {u"##"_s, 0xFFA8321Fu}}) {
    c.themeColor = color;
    EXPECT_EQ(c.themeColorValue(), argb) << color.toStdString();
  }
}

TEST_F(Brand, NormalisesApiBases) {
  // The prefix is matched without regard to case and cut from the end only, so "/panel" in front
  // of it survives. "api/v1" is also cut under the prefix "api/web", whereas "api/v2" stays unless
  // it is the prefix itself.
  const std::vector<std::tuple<QString, QString, QString>> cases = {
      {u"https://a.example/api/web"_s, u"api/web"_s, u"https://a.example"_s},
      {u" https://a.example/API/Web// "_s, u"api/web"_s, u"https://a.example"_s},
      {u"https://a.example/api/v1"_s, u"api/web"_s, u"https://a.example"_s},
      {u"https://a.example/panel/api/v2/"_s, u"api/v2"_s, u"https://a.example/panel"_s},
      {u"https://a.example/api/v2"_s, u"api/web"_s, u"https://a.example/api/v2"_s},
      {u"https://a.example/x/"_s, u"api/web"_s, u"https://a.example/x"_s},
      {u"   "_s, u"api/web"_s, u""_s},
  };
  for (const auto &[base, prefix, out] : cases)
    EXPECT_EQ(BrandConfig::_normalizeBase(base, prefix), out) << base.toStdString();
  EXPECT_EQ(BrandConfig::_parseUrls(Json("https://one/api/web/"), u"api/web"_s), list({u"https://one"}));
  // A value that is neither text nor list gives no addresses and raises nothing.
  EXPECT_EQ(BrandConfig::_parseUrls(Json(42), u"api/web"_s), QStringList());
}

TEST_F(Brand, MergeLetsAMirrorAddAddressesButNeverDropOrReorder) {
  // The first address still carries the API path while mirrors may write theirs without it, so the
  // merge has to compare normalised addresses.
  const Json local = parse(R"({
    "appName": "Local", "themeColor": "#111111",
    "airport": {"name": "L", "apiBaseUrl": ["https://A/api/web", "https://B"]},
    "updateDownload": {"sites": ["https://local-dl"]}, "websiteUrl": ["https://w1"]})");
  {
    const Json remote = parse(R"({
      "themeColor": "#222222", "airport": {"apiBaseUrl": ["https://C", "https://B/"], "extra": 1},
      "updateDownload": {"sites": ["https://evil-dl"]}, "newKey": true, "websiteUrl": ["https://w2"]})");
    const Json merged = BrandConfig::_mergeWithBases(local, remote);
    const BrandConfig c = BrandConfig::fromJson(merged);
    EXPECT_EQ(c.apiBases, list({u"https://A", u"https://B", u"https://C"}));
    EXPECT_EQ(c.themeColor, u"#222222"_s);
    EXPECT_EQ(c.appName, u"Local"_s);
    EXPECT_EQ(c.airportName, u"L"_s);
    // The download section comes from the asset alone: a mirror must not be able to send users
    // elsewhere for an update.
    EXPECT_EQ(c.updateDownload.sites, list({u"https://local-dl"}));
    EXPECT_EQ(c.websiteUrls, list({u"https://w2"}));  // lists are replaced whole
    // Keys that no field reads still pass through the merge, nested ones too.
    EXPECT_EQ(merged["airport"]["extra"], 1);
    // Local key order first, remote-only keys at the end.
    std::vector<std::string> keys;
    for (auto it = merged.begin(); it != merged.end(); ++it) keys.push_back(it.key());
    // With keys in alphabetical order "airport" would come first, so this also shows that the
    // document keeps the order in which it was written.
    EXPECT_EQ(keys.front(), "appName");
    EXPECT_TRUE(std::find(keys.begin(), keys.end(), "newKey") > std::find(keys.begin(), keys.end(), "websiteUrl"));
  }
  {
    // A remote prefix normalises both lists and becomes the prefix.
    const Json remote =
        parse(R"({"airport": {"apiPrefix": "api/v2", "apiBaseUrl": ["https://C/api/v2", "https://A/api/v2/"]}})");
    const BrandConfig c = BrandConfig::fromJson(BrandConfig::_mergeWithBases(local, remote));
    EXPECT_EQ(c.apiPrefix, u"api/v2"_s);
    EXPECT_EQ(c.apiBases, list({u"https://A", u"https://B", u"https://C"}));
  }
  {
    // A mirror cannot drop the asset's addresses.
    const Json remote = parse(R"({"airport": {"apiBaseUrl": []}})");
    EXPECT_EQ(BrandConfig::fromJson(BrandConfig::_mergeWithBases(local, remote)).apiBases,
              list({u"https://A", u"https://B"}));
  }
  {
    // Without local addresses the mirror's win through the merge.
    const Json bare = parse(R"({"appName": "L"})");
    // The address is repeated on purpose: with no local list to compare against, the mirror's
    // entries are taken over as they are, duplicates included.
    const Json remote = parse(R"({"airport": {"apiBaseUrl": ["https://C", "https://C"]}})");
    EXPECT_EQ(BrandConfig::fromJson(BrandConfig::_mergeWithBases(bare, remote)).apiBases,
              list({u"https://C", u"https://C"}));
  }
  {
    // A remote "airport" that is not an object breaks the merge.
    EXPECT_THROW(BrandConfig::_mergeWithBases(local, parse(R"({"airport": "x"})")), BrandConfigError);
  }
  // Plain deep merge.
  EXPECT_EQ(BrandConfig::merge(parse(R"({"a": {"x": 1, "y": [1]}, "b": 1})"),
                               parse(R"({"a": {"y": [2], "z": 3}, "b": {"c": 1}})")),
            parse(R"({"a": {"x": 1, "y": [2], "z": 3}, "b": {"c": 1}})"));
}

TEST_F(Brand, BuiltInAssetDescribesTheDemonstrationService) {
  // Needs the asset path to be unset, which the fixture's destructor ensures after each test.
  const BrandConfig c = BrandConfig::loadLocal();
  EXPECT_TRUE(c.airportMode());
  // API addresses may be plain HTTP, unlike mirrors and download sites.
  EXPECT_EQ(c.apiBases, list({u"http://127.0.0.1:18080", u"http://localhost:18081"}));
  EXPECT_EQ(c.apiPrefix, u"api/web"_s);
  EXPECT_TRUE(c.configUrls.isEmpty());
  // No mirrors: load() answers the asset without waiting.
  EXPECT_EQ(run(BrandConfig::load()), c);
}

TEST_F(Brand, UnusableAssetGivesTheFallback) {
  BrandConfig::setAssetPathForTest(dir.filePath(u"missing.json"_s));
  EXPECT_EQ(BrandConfig::loadLocal(), BrandConfig::fallback());
  EXPECT_EQ(run(BrandConfig::load()), BrandConfig::fallback());
  // useAsset writes to the same path each time, so the steps from here on also need the loader to
  // read the file anew on every call.
  useAsset("[1, 2]");
  EXPECT_EQ(BrandConfig::loadLocal(), BrandConfig::fallback());
  useAsset(scramble(R"({"appName":"Scrambled"})").toUtf8());
  EXPECT_EQ(BrandConfig::loadLocal().appName, u"Scrambled"_s);
  // Readable but not mappable: loadLocal falls back, load raises.
  useAsset(R"({"airport": 5})");
  EXPECT_EQ(BrandConfig::loadLocal(), BrandConfig::fallback());
  EXPECT_THROW(run(BrandConfig::load()), BrandConfigError);
}

TEST_F(Brand, RaceTakesTheFirstObjectAndIgnoresOtherAnswers) {
  auto html = mirror("<html>hello</html>");
  auto jsonList = mirror("[{\"appName\":\"list\"}]");
  // The body would be a valid configuration; the status alone has to rule it out.
  auto notFound = mirror(R"({"appName":"404"})", 404);
  // The delay lets the three unusable answers arrive first. A race that settled for the first
  // answer of any kind would end before this one.
  auto slowObject = mirror(R"({"appName":"slow but an object"})", 200, 150ms);
  const auto raw =
      runNet(BrandConfig::_fetchFastestRaw({q(html->url("/brand.json")), q(jsonList->url("/brand.json")),
                                            q(notFound->url("/brand.json")), q(slowObject->url("/brand.json"))}));
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["appName"], "slow but an object");
  // The winner has to end the race itself, well before the five-second limit.
  EXPECT_LT(clock.elapsed(), 5s);

  // A scrambled mirror document counts too.
  auto scrambled = mirror(scramble(R"({"appName":"hidden"})").toStdString());
  const auto raw2 = runNet(BrandConfig::_fetchFastestRaw({q(scrambled->url("/brand.json"))}));
  ASSERT_TRUE(raw2);
  EXPECT_EQ((*raw2)["appName"], "hidden");
}

TEST_F(Brand, RaceEndsAtOnceWhenEveryMirrorFailed) {
  auto html = mirror("<html/>");
  auto gone = mirror("", 500);
  // Signs the certificate of the last server, which the client then has no reason to trust. It is
  // passed by pointer and declared first, so it outlives that server.
  const TestCa stranger("Stranger CA");
  TestHttpServer untrusted(TestHttpServer::Scheme::Https, &stranger);
  untrusted.script("/brand.json", {served(R"({"appName":"mitm"})")});
  const auto start = clock.elapsed();
  // Four different failures: a body that is not JSON, an error status, a refused connection and an
  // untrusted certificate. The race must count every one as finished, or it would wait for the
  // limit.
  const auto raw = runNet(
      BrandConfig::_fetchFastestRaw({q(html->url("/brand.json")), q(gone->url("/brand.json")),
                                     u"https://127.0.0.1:%1/b"_s.arg(closedPort()), q(untrusted.url("/brand.json"))}));
  EXPECT_FALSE(raw);
  EXPECT_EQ(clock.elapsed(), start);  // no waiting for the 5 s
  // The handshake failed before a request was sent, so the document was not even asked for.
  EXPECT_EQ(untrusted.requestCount(), 0);
}

TEST_F(Brand, RaceGivesUpAfterFiveSeconds) {
  // The document itself is good and merely held back, so only the time limit can make this race
  // fail.
  auto silent = mirror(R"({"appName":"too late"})", 200, 0ms, true);
  const auto start = clock.elapsed();
  const auto raw = runNet(BrandConfig::_fetchFastestRaw({q(silent->url("/brand.json"))}));
  EXPECT_FALSE(raw);
  // The test clock allows an exact comparison: neither an early end nor an extra wait would pass.
  EXPECT_EQ(clock.elapsed() - start, 5s);
  silent->releaseHeld();
}

TEST_F(Brand, PlainHttpMirrorsAreSkipped) {
  TestHttpServer plain;
  plain.script("/brand.json", {served(R"({"airport":{"apiBaseUrl":["http://evil"]}})")});
  const QString url = q(plain.url("/brand.json"));
  EXPECT_FALSE(runNet(BrandConfig::_fetchFastestRaw({url})));
  // The mirror is skipped before any connection, not fetched and then thrown away.
  EXPECT_EQ(plain.requestCount(), 0);
  // Asserted because the next line reads the first entry. One skipped mirror leaves exactly one
  // line.
  ASSERT_EQ(diagLog.size(), 1);
  EXPECT_TRUE(diagLog[0].startsWith(u"品牌配置: 镜像不是 HTTPS,跳过 http"_s)) << diagLog[0].toStdString();

  // Nor may an HTTPS mirror redirect to plain HTTP.
  TestHttpServer tls(TestHttpServer::Scheme::Https);
  ScriptedReply redirect;
  redirect.status = 302;
  // Points at the plain server scripted above, which has a usable document ready, so a fetch that
  // followed the redirect would succeed and be noticed.
  redirect.headers = {{"Location", plain.url("/brand.json")}};
  tls.script("/brand.json", {redirect});
  EXPECT_FALSE(runNet(BrandConfig::_fetchOne(q(tls.url("/brand.json")))));
  EXPECT_EQ(plain.requestCount(), 0);
}

TEST_F(Brand, LoadMergesTheMirrorsCopy) {
  auto remote = mirror(R"({"themeColor":"#00FF00","airport":{"apiBaseUrl":["https://C","https://B/"]},
                          "updateDownload":{"sites":["https://evil"]},"configUrl":["https://other"]})");
  // The asset is put together at run time because the mirror's address is known only once its
  // server exists. The second mirror is plain HTTP and must not disturb the first.
  const std::string asset = R"({"appName":"Local","configUrl":[")" + remote->url("/brand.json") +
                            R"(","http://plain.example/b.json"],
      "airport":{"apiBaseUrl":["https://A/api/web","https://B"]},"updateDownload":{"sites":["https://dl"]}})";
  useAsset(QByteArray::fromStdString(asset));
  const BrandConfig c = runNet(BrandConfig::load());
  EXPECT_EQ(c.apiBases, list({u"https://A", u"https://B", u"https://C"}));
  EXPECT_EQ(c.themeColor, u"#00FF00"_s);
  EXPECT_EQ(c.appName, u"Local"_s);
  EXPECT_EQ(c.updateDownload.sites, list({u"https://dl"}));

  // A mirror document that breaks the mapping leaves the local configuration.
  remote->script("/brand.json", {served(R"({"update":"soon"})")});
  const BrandConfig local = runNet(BrandConfig::load());
  // "update" has to be an object, so mapping the merged document fails. Unlike a broken asset,
  // which makes load() raise, a broken mirror only costs the mirror's changes.
  EXPECT_EQ(local, BrandConfig::loadLocal());
}

}  // namespace
