// Masking of diagnostic lines, as a table.
#include "home/diag_scrub.h"

#include <gtest/gtest.h>

#include <ostream>

namespace quillon {
namespace {

struct Case {
  const char *what;
  const char16_t *in;
  const char16_t *out;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class ScrubTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScrubTable, Masks) {
  const Case &c = GetParam();
  EXPECT_EQ(scrubDiagnostics(QString::fromUtf16(c.in)).toStdString(), QString::fromUtf16(c.out).toStdString());
}

const Case kCases[] = {
    // Listed keys.
    {"token keeps its ends", u"token=abcdef123", u"token=ab***23"},
    {"key any case, colon, spaces", u"PASSWORD : hunter", u"PASSWORD : hu***er"},
    {"short value is hidden whole", u"pwd=abc 后面", u"pwd=*** 后面"},
    {"five characters are hidden whole", u"token=abcde", u"token=***"},
    {"any characters up to a separator", u"password=p@ss!w0rd#x next", u"password=p@***#x next"},
    {"query separator ends the value", u"token=abc&x=1", u"token=***&x=1"},
    {"closing bracket ends the value", u"(id=7) [token=abcdefgh]", u"(id=***) [token=ab***gh]"},
    {"JSON-quoted secret with a space", u"{\"password\":\"p@ss w0rd!\",\"user\":\"bob\"}",
     u"{\"password\":\"p@***d!\",\"user\":\"bob\"}"},
    {"JSON inside a JSON string", u"body=\"{\\\"secret\\\":\\\"s3cr3t!!\\\"}\"",
     u"body=\"{\\\"secret\\\":\\\"s3***!!\\\"}\""},
    {"single quotes", u"{'secret': 'abc'}", u"{'secret': '***'}"},
    {"JSON number id", u"{\"id\": 42}", u"{\"id\": ***}"},
    {"empty quoted value stays", u"\"password\":\"\"", u"\"password\":\"\""},
    {"bearer credential", u"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9xyz", u"Authorization: Bearer ey***yz"},
    {"user_id is not a listed key", u"user_id=12345678", u"user_id=12345678"},
    {"client-id is", u"client-id=12345678", u"client-id=12***78"},
    {"secret glued to Chinese", u"密码password=abcdef失败", u"密码password=ab***ef失败"},
    // URL paths.
    {"16-character segment masked, host domain masked", u"GET https://api.example.com/v1/abcdefghijklmnop/q",
     u"GET https://***.com/v1/ab***op/q"},
    {"15-character segment stays", u"https://github.com/abcdefghijklmno", u"https://github.com/abcdefghijklmno"},
    {"URL without a path stays", u"https://github.com", u"https://github.com"},
    {"IPv6 host with port", u"http://[2001:db8::1]:8080/abcdefghijklmnopq", u"http://[<IPv6已隐去>]:8080/ab***pq"},
    {"URL ends at full-width comma", u"打开https://github.com/abcdefghijklmnopqr，然后",
     u"打开https://github.com/ab***qr，然后"},
    // UUIDs.
    {"UUID any case", u"node 123E4567-E89B-12D3-A456-426614174000 ok", u"node ********-****-****-****-************ ok"},
    {"uuid key first", u"uuid=123e4567-e89b-12d3-a456-426614174000", u"uuid=12***00"},
    // Share links.
    {"share link glued to Chinese", u"导入vmess://eyJhZGQiOiIxLjIuMy40In0连接失败 后面", u"导入<节点链接已隐去> 后面"},
    {"share link any case", u"TROJAN://pw@host:443#名字", u"<节点链接已隐去>"},
    {"not a whole word", u"xss://a b", u"xss://a b"},
    // IPv4.
    {"public address glued to Chinese", u"连接203.0.113.7失败", u"连接203.0.*.*失败"},
    {"private ranges stay", u"10.1.2.3 127.0.0.1 192.168.1.1 172.20.0.1 169.254.1.1 198.19.0.1 0.0.0.0",
     u"10.1.2.3 127.0.0.1 192.168.1.1 172.20.0.1 169.254.1.1 198.19.0.1 0.0.0.0"},
    {"just outside the ranges", u"172.32.0.1 198.20.0.1", u"172.32.*.* 198.20.*.*"},
    {"out of range stays", u"300.1.2.3", u"300.1.2.3"},
    // IPv6 and hardware addresses.
    {"full IPv6", u"dns 2001:db8:85a3:0:0:8a2e:370:7334 up", u"dns <IPv6已隐去> up"},
    {"short compressed form stays", u"fe80::1", u"fe80::1"},
    {"hardware address", u"mac aa:bb:cc:dd:ee:ff", u"mac <IPv6已隐去>"},
    {"IPv6 glued to Chinese", u"地址2001:db8:1:2:3:4:5:6失败", u"地址<IPv6已隐去>失败"},
    // Domains.
    {"allow-listed subdomain stays", u"www.google.com api.github.com claude.ai",
     u"www.google.com api.github.com claude.ai"},
    {"executable stays", u"setup.exe", u"setup.exe"},
    {"file names are masked", u"report.pdf config.json", u"***.pdf ***.json"},
    {"one-letter last part stays", u"a.b", u"a.b"},
    {"domain glued to Chinese", u"服务器mirror.example.org出错", u"服务器***.org出错"},
    {"e-mail keeps its local part", u"user@example.com", u"user@***.com"},
    {"look-alike of an allowed name", u"evilgoogle.com", u"***.com"},
    {"plain Chinese stays", u"连接成功，用时 35 ms", u"连接成功，用时 35 ms"},
    // Secrets the listed keys and the URL step alone let through.
    {"password in a URL's user part", u"代理 http://alice:hunter2pass@203.0.113.7:8080/x",
     u"代理 http://alice:hu***ss@203.0.*.*:8080/x"},
    {"user part with a domain host", u"socks5://u:p4ssw0rd@proxy.example.net:1080", u"socks5://u:p4***rd@***.net:1080"},
    {"user part with @ in the password", u"https://u:p@ss@h.example/", u"https://u:***@***.example/"},
    {"token as the whole user part", u"https://ghp_abcdefghijklmnop@github.com/org/repo",
     u"https://gh***op@github.com/org/repo"},
    {"user part inside JSON", u"{\"url\":\"http://bob:s3cretpw@github.com\"}",
     u"{\"url\":\"http://bob:s3***pw@github.com\"}"},
    {"non-ASCII value", u"password=pässwörd", u"password=pä***rd"},
    {"Chinese value", u"token: 密码很长的值123 下一步", u"token: 密码***23 下一步"},
    {"short ASCII start of a mixed value", u"pwd=abc密码", u"pwd=***"},
    {"Chinese value ends at full-width punctuation", u"secret=中文密码值好，然后", u"secret=中文***值好，然后"},
    {"URL-encoded key and separator", u"cb=%2Fauth%3Fuser%3Dbob%26password%3Dhunter2secret%26lang%3Dzh",
     u"cb=%2Fauth%3Fuser%3Dbob%26password%3Dhu***et%26lang%3Dzh"},
    {"URL-encoded colon, lower case", u"token%3aabcdefgh", u"token%3aab***gh"},
    {"URL-encoded JSON", u"q=%7B%22secret%22%3A%22s3cr3tvalue%22%7D", u"q=%7B%22secret%22%3A%22s3***ue%22%7D"},
    {"cookie header to the line end", u"Cookie: theme=dark; sessionid=abcdef123456\n下一行",
     u"Cookie: th***56\n下一行"},
    {"set-cookie header", u"Set-Cookie: sid=0123456789abcdef; Path=/; HttpOnly", u"Set-Cookie: si***ly"},
    {"API key headers", u"X-API-Key: sk-abcdef123456 api_key=abcdefgh apikey:abcdefgh",
     u"X-API-Key: sk***56 api_key=ab***gh apikey:ab***gh"},
    {"access and refresh tokens, client secret", u"access_token=abcdefgh&refresh_token=ijklmnop&client_secret=qrstuvwx",
     u"access_token=ab***gh&refresh_token=ij***op&client_secret=qr***wx"},
    {"pass and session", u"pass: hunter22 session=abcdefgh", u"pass: hu***22 session=ab***gh"},
    {"public compressed IPv6", u"dns 2001:db8::1 与 2606:4700:4700::1111 与 2001:db8:85a3::8a2e:370:7334",
     u"dns <IPv6已隐去> 与 <IPv6已隐去> 与 <IPv6已隐去>"},
    {"compressed IPv6 with a trailing gap", u"前缀2400:cb00::，后面", u"前缀<IPv6已隐去>，后面"},
    {"non-public compressed forms stay", u"fe80::1 ::1 fd00::5 ff02::1 :: ::ffff:10.1.2.3",
     u"fe80::1 ::1 fd00::5 ff02::1 :: ::ffff:10.1.2.3"},
    {"names that parse as IPv6 stay", u"Abc::Def cafe::1 12::30", u"Abc::Def cafe::1 12::30"},
};

INSTANTIATE_TEST_SUITE_P(Lines, ScrubTable, ::testing::ValuesIn(kCases));

TEST(Mask, Lengths) {
  EXPECT_EQ(_mask(u""), QStringLiteral("***"));
  EXPECT_EQ(_mask(u"abcd"), QStringLiteral("***"));
  EXPECT_EQ(_mask(u"abcde"), QStringLiteral("ab***de"));
}

}  // namespace
}  // namespace quillon
