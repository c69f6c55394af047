// The subscription download: its text forms, the encrypted form opened with
// OpenSSL (the library and the command-line tool), the legacy form and the
// broken variants.
#include "panel_kit.h"

#include <cstdio>
#include <fstream>
#include <set>

namespace quillon::panel::test {
namespace {

// Downloads one account's subscription from a panel whose state the tests edit between requests,
// and compares the answers with what the account holds. The fixture supplies the path, the headers
// that carry an IV, and a splitter that turns a body back into a list of links. The tests change
// account settings, rotate the key or add a fault first and download afterwards, because the panel
// answers from its state at that moment. Encrypted bodies are decoded from base64 and then
// decrypted with the account's key and the IV that the request sent.
class SubscriptionTest : public PanelTest {
 protected:
  std::string path() const { return "/s/" + user().subToken; }
  // The version is the one the client claims to hold. The panel does not choose its key by it, so
  // the default of 1 still gets an answer after a rotation.
  static Headers ivHeaders(const std::string &iv, long long version = 1) {
    return {{"X-IV", iv}, {"X-Key-Version", std::to_string(version)}, {"Accept", "*/*"}, {"Cache-Control", "no-cache"}};
  }
  // Splits on any run of CR and LF, drops blank lines.
  static std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::string cur;
    // The added line feed flushes the last link, which would be lost if the text did not end with
    // a line break.
    for (const char c : text + "\n") {
      if (c == '\r' || c == '\n') {
        // In a run such as CR LF CR LF only the first character finds text in cur, so the run
        // splits once.
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
};

TEST_F(SubscriptionTest, TextForms) {
  const std::vector<std::string> links = user().links;
  const auto download = [&](const std::string &form) {
    panel.edit([&](State &s) { s.account("user@quillon.test")->subForm = form; });
    const Answer r = Client(a).get(path());
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.hasHeader("x-encrypted"));
    EXPECT_NE(r.header("subscription-userinfo").find("total=107374182400"), std::string::npos);
    return r.body;
  };
  EXPECT_EQ(lines(download("plain")), links);
  const std::string crlf = download("crlf");
  EXPECT_NE(crlf.find("\r\n\r\n"), std::string::npos) << "blank lines between links";
  EXPECT_EQ(lines(crlf), links);
  const std::string std64 = download("base64");
  EXPECT_EQ(std64.size() % 4, 0u);
  EXPECT_EQ(lines(*unbase64(std64)), links);
  // This form stays set on the account, which is why the query-form request below can be compared
  // with url64.
  const std::string url64 = download("base64url");
  EXPECT_EQ(url64.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(lines(*unbase64(url64)), links);

  // The query form of the URL reaches the same subscription.
  EXPECT_EQ(Client(a).get("/sub?token=" + user().subToken).body, url64);
  EXPECT_EQ(Client(a).get("/s/unknown-token-0000000").status, 404);
}

TEST_F(SubscriptionTest, EncryptedFormOpensWithTheAccountKeyAndTheRequestIv) {
  // Its sixteen characters are used as raw bytes and fill the 16-byte IV that AES-CBC needs.
  const std::string iv = "AbCdEfGh12345678";
  const Answer r = Client(a).get(path() + "?_=1700000000000", ivHeaders(iv));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-encrypted"), "1");
  EXPECT_EQ(r.header("x-key-version"), "1");
  const std::string key = user().key.key;
  const auto cipher = unbase64(r.body);
  ASSERT_TRUE(cipher.has_value());
  EXPECT_EQ(cipher->size() % 16, 0u);
  const auto plain = decrypt(EVP_aes_256_cbc(), key, iv, *cipher);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(lines(*plain), user().links);
  // The header holds the first 16 hex digits of the SHA-256 of the plaintext, so it can be checked
  // only after decryption.
  EXPECT_EQ(r.header("x-content-sha"), sha256Hex(*plain).substr(0, 16));
  // In CBC a wrong IV garbles just the first block, while the padding sits in the last. Decryption
  // of a longer body can therefore still succeed, so the check compares the texts instead of
  // expecting a failure.
  EXPECT_FALSE(decrypt(EVP_aes_256_cbc(), key, "0000000000000000", *cipher) == plain) << "the IV matters";

  // The same body through the openssl command-line tool.
  char dir[] = "/tmp/panel-sub-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/body.b64", out = std::string(dir) + "/plain.txt";
  // The unnamed stream closes at the end of this statement, so the file is complete before openssl
  // reads it.
  std::ofstream(in) << r.body;
  // The -K and -iv options take hex digits, and -A reads the base64 as a single line.
  const std::string cmd = "openssl enc -d -aes-256-cbc -base64 -A -K " + hex(key) + " -iv " + hex(iv) + " -in " + in +
                          " -out " + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out);
  const std::string fromTool((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fromTool, *plain);
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);

  // The panel encrypts with its current key and names its version, whatever the client holds.
  panel.rotateKey("user@quillon.test");
  const Answer newer = Client(a).get(path(), ivHeaders(iv, 1));
  EXPECT_EQ(newer.header("x-key-version"), "2");
  // The account is read again here, because the key variable above still holds the key from before
  // the rotation.
  EXPECT_TRUE(decrypt(EVP_aes_256_cbc(), user().key.key, iv, *unbase64(newer.body)).has_value());
  EXPECT_EQ(panel.journal("sub").back().header("x-iv"), iv);
  EXPECT_EQ(panel.journal("sub").front().param("_"), "1700000000000");
}

TEST_F(SubscriptionTest, CipherModes) {
  const auto setCipher = [&](const std::string &mode) {
    panel.edit([&](State &s) { s.account("user@quillon.test")->subCipher = mode; });
  };
  EXPECT_EQ(Client(a).get(path(), {{"X-IV", "short"}}).status, 400);
  setCipher("required");
  EXPECT_EQ(Client(a).get(path()).status, 403) << "no IV, no subscription";
  setCipher("off");
  EXPECT_FALSE(Client(a).get(path(), ivHeaders("AbCdEfGh12345678")).hasHeader("x-encrypted"));

  // The legacy form: AES-128-ECB under the token's first and last eight characters.
  setCipher("legacy");
  const std::string token = user().subToken;
  const Answer legacy = Client(a).get("/sub?token=" + token);
  EXPECT_FALSE(legacy.hasHeader("x-encrypted"));
  // Eight characters from each end of the token make the 16 bytes of an AES-128 key. ECB uses no
  // IV.
  const auto plain =
      decrypt(EVP_aes_128_ecb(), token.substr(0, 8) + token.substr(token.size() - 8), "", *unbase64(legacy.body));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(lines(*plain), user().links);
}

TEST_F(SubscriptionTest, NoNodesWithoutAUsablePlan) {
  panel.edit([](State &s) { s.account("user@quillon.test")->expiredAt = s.now() - 10; });
  EXPECT_EQ(Client(a).get(path()).body, "");
  panel.edit([](State &s) {
    Account *u = s.account("user@quillon.test");
    u->expiredAt = nullptr;
    // The value is set equal to the limit, not above it, so reaching the limit is enough to empty
    // the body.
    u->u = u->transferEnable;
  });
  EXPECT_EQ(Client(a).get(path()).body, "") << "traffic used up";
  panel.edit([](State &s) {
    Account *u = s.account("user@quillon.test");
    u->u = 0;
    u->planId = nullptr;
  });
  EXPECT_EQ(Client(a).get(path()).body, "") << "no plan";
}

TEST_F(SubscriptionTest, BrokenVariants) {
  const std::string iv = "ZZZZZZZZ99999999";
  const auto take = [&](const std::string &variant) {
    // The fault lasts for one request, so a variant cannot leak into the next download.
    panel.addFault({.route = "sub", .times = 1, .variant = variant});
    return Client(a).get(path(), ivHeaders(iv));
  };
  const auto opens = [&](const Answer &r) {
    const auto bytes = unbase64(r.body);
    return bytes ? decrypt(EVP_aes_256_cbc(), user().key.key, iv, *bytes) : std::nullopt;
  };
  EXPECT_EQ(take("x-encrypted-yes").header("x-encrypted"), "yes");
  EXPECT_FALSE(take("sha-missing").hasHeader("x-content-sha"));
  EXPECT_EQ(take("sha-bad").header("x-content-sha").size(), 15u);
  EXPECT_FALSE(take("version-missing").hasHeader("x-key-version"));
  EXPECT_EQ(take("version-0").header("x-key-version"), "0");
  EXPECT_EQ(take("version-01").header("x-key-version"), "01");
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
  EXPECT_EQ(take("version-big").header("x-key-version"), "2147483648");

  const Answer digest = take("wrong-digest");
  ASSERT_TRUE(opens(digest).has_value());
  EXPECT_NE(digest.header("x-content-sha"), sha256Hex(*opens(digest)).substr(0, 16));
  const Answer wrongKey = take("wrong-key");
  const auto opened = opens(wrongKey);
  // With a wrong key the CBC padding still looks valid about once in 256 times, so a failed
  // decryption cannot be demanded. Text that does not match the digest counts as well.
  EXPECT_TRUE(!opened || sha256Hex(*opened).substr(0, 16) != wrongKey.header("x-content-sha"));
  EXPECT_EQ(wrongKey.header("x-key-version"), "1") << "it names the key it did not use";
  const Answer notText = take("not-utf8");
  ASSERT_TRUE(opens(notText).has_value());
  EXPECT_EQ(notText.header("x-content-sha"), sha256Hex(*opens(notText)).substr(0, 16)) << "a valid digest of bad text";

  const Answer newer = take("newer-key");
  EXPECT_EQ(newer.header("x-key-version"), "2");
  EXPECT_TRUE(opens(newer).has_value());

  const Answer shaped = take("cipher-shaped-plain");
  EXPECT_FALSE(shaped.hasHeader("x-encrypted"));
  // 32 bytes are two whole AES blocks, so by its length this plain body could pass for cipher
  // text.
  EXPECT_EQ(unbase64(shaped.body)->size(), 32u);
  const Answer plain = take("plain");
  EXPECT_FALSE(plain.hasHeader("x-encrypted"));
  EXPECT_EQ(lines(plain.body), user().links);

  EXPECT_EQ(take("html").body.front(), '<');
  const Answer blank = take("blank");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, "");
  EXPECT_FALSE(blank.hasHeader("subscription-userinfo"));
  EXPECT_EQ(take("403").status, 403);
  EXPECT_EQ(take("500").status, 500);
}

}  // namespace
}  // namespace quillon::panel::test
