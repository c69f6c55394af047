// The nine shipped rule lists: one copy committed, one compiled into the app,
// one placed beside the helper; their line format, and what they route.
#include "core/host_methods.h"
#include "geo_lists.h"
#include "licenses.h"
#include "rules_r1.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the shipped rule lists from three sides: that the rules, both folders and the app's
// resources agree on names and bytes, that the contents are well formed, and that known addresses
// fall in the right list. The content tests read the committed copy alone; the byte comparison is
// what carries their results over to the other two copies. The last test ties the licence texts to
// the version in the collecting script. No test depends on another having run.
const fs::path kCommitted = QUILLON_RULESETS_DIR;
const fs::path kBesideHelper = VESK_HELPER_GEO_DIR;

// The order matters to the domain test, which passes the lists on in this order and has
// domainListFaults take it as precedence. The tests that only compare names sort them or use a
// set.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const QString &n : quillon::host::vpn::ruleSetFileNames()) out.push_back(n.toStdString());
  return out;
}

// Binary mode keeps the bytes as they are, so two copies that differ only in line endings do not
// compare equal.
std::string readFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << p;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A resource that cannot be opened gives an empty string. The caller notices because it also
// requires the committed text not to be empty.
std::string readAsset(const std::string &name) {
  QFile f(QStringLiteral(":/assets/rulesets/") + QString::fromStdString(name));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

// Takes every entry of the folder, subfolders and hidden files included, but does not descend, so
// a stray item makes the set differ.
std::set<std::string> listing(const fs::path &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Splits at line feeds only, so a carriage return would stay in its line and fail the later
// checks. An empty file gives no lines and no failure here; callers that need content check for
// it.
std::vector<std::string> linesOf(const std::string &name) {
  const std::string text = readFile(kCommitted / name);
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  // After the loop, at is one past the last line feed. For "a\nb" it is 2 while the size is 3: b
  // is not among the lines, and this check reports it.
  EXPECT_EQ(at, text.size()) << name << " ends without a line feed";
  return lines;
}

// Goes on after a bad line, so one run reports each faulty line with its reason.
std::vector<geo::Prefix> prefixesOf(const std::string &name) {
  std::vector<geo::Prefix> out;
  for (const std::string &l : linesOf(name)) {
    std::string why;
    const auto p = geo::parsePrefix(l, &why);
    EXPECT_TRUE(p) << name << ": " << l << ": " << why;
    if (p) out.push_back(*p);
  }
  return out;
}

bool inList(const std::vector<geo::Prefix> &list, const std::string &address) {
  const auto a = geo::parseAddress(address);
  EXPECT_TRUE(a) << address;
  return std::any_of(list.begin(), list.end(), [&](const geo::Prefix &p) { return geo::contains(p, *a); });
}

}  // namespace

// The rules name each list, and nothing else.
TEST(Rulesets, EveryGeographicRuleHasItsList) {
  const QStringList rules = quillon::r1Rules();
  ASSERT_EQ(rules.size(), 9);
  std::vector<std::string> fromRules;
  for (const QString &r : rules) {
    const QStringList parts = r.split(u',');
    // The first two fields of a rule make the file name: GEOSITE with r1-cn gives
    // geosite-r1-cn.txt.
    const QString kind = parts.value(0) == u"GEOSITE" ? QStringLiteral("geosite") : QStringLiteral("geoip");
    fromRules.push_back(QString(kind + u'-' + parts.value(1) + QStringLiteral(".txt")).toStdString());
  }
  std::vector<std::string> nine = names();
  // Sorted vectors rather than sets: a list named by two rules would vanish in a set, but here it
  // makes the comparison fail.
  std::sort(fromRules.begin(), fromRules.end());
  std::sort(nine.begin(), nine.end());
  EXPECT_EQ(fromRules, nine);
}

TEST(Rulesets, AppHelperAndCommittedCopiesAreTheSame) {
  // Resources linked in from a static library may not register themselves, so this must come
  // before the first readAsset.
  Q_INIT_RESOURCE(quillon_rulesets);
  const std::vector<std::string> nine = names();
  const std::set<std::string> expected(nine.begin(), nine.end());
  EXPECT_EQ(listing(kCommitted), expected) << "the committed folder holds the nine lists and nothing else";
  EXPECT_EQ(listing(kBesideHelper), expected) << "the build's geo/ beside the helper";
  for (const std::string &n : nine) {
    const std::string committed = readFile(kCommitted / n);
    EXPECT_FALSE(committed.empty()) << n;
    EXPECT_EQ(readFile(kBesideHelper / n), committed) << n << " beside the helper differs: rebuild";
    EXPECT_EQ(readAsset(n), committed) << n << " among the app's assets differs: rebuild";
  }
}

TEST(Rulesets, DomainListsAreSortedSuffixesThatCanAllMatch) {
  std::vector<geo::DomainList> lists;
  for (const std::string &n : names()) {
    // rfind with position 0 tests for a prefix; the address lists are skipped here and have their
    // own test.
    if (n.rfind("geosite-", 0) != 0) continue;
    const std::vector<std::string> lines = linesOf(n);
    EXPECT_FALSE(lines.empty()) << n;
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << n;
    lists.push_back({n, lines});
  }
  ASSERT_EQ(lists.size(), 7u);
  for (const std::string &fault : geo::domainListFaults(lists)) ADD_FAILURE() << fault;

  // The mainland list covers the whole cn suffix.
  const auto cn = linesOf("geosite-r1-cn.txt");
  // The bare entry cn must be a line of its own; under the suffix rule it matches each name ending
  // in .cn.
  EXPECT_TRUE(std::count(cn.begin(), cn.end(), "cn"));
}

TEST(Rulesets, AddressListsAreTheFewestSortedPrefixes) {
  for (const char *n : {"geoip-r1-cn.txt", "geoip-r1-telegram.txt"}) {
    const std::vector<geo::Prefix> list = prefixesOf(n);
    ASSERT_FALSE(list.empty()) << n;
    std::vector<geo::Range> ranges;
    for (const geo::Prefix &p : list) ranges.push_back(geo::rangeOf(p));
    // Merging again changes nothing: sorted, no duplicate, no overlap, nothing left to join.
    EXPECT_TRUE(geo::toPrefixes(ranges) == list) << n;
    std::vector<std::string> texts;
    for (const geo::Prefix &p : list) texts.push_back(geo::formatPrefix(p));
    // Comparing prefixes is not enough, because the parser also accepts upper case and unshortened
    // IPv6; the lines themselves must equal the formatted text.
    EXPECT_EQ(texts, linesOf(n)) << n << " is not in the canonical text form";
  }
  const auto cn = prefixesOf("geoip-r1-cn.txt");
  EXPECT_TRUE(std::any_of(cn.begin(), cn.end(), [](const geo::Prefix &p) { return p.family == geo::Family::v6; }));
  EXPECT_GT(cn.size(), 5000u) << "the whole mainland, not a sample";
}

TEST(Rulesets, MainlandAddressesGoDirectAndOthersDoNot) {
  const auto cn = prefixesOf("geoip-r1-cn.txt");
  const auto telegram = prefixesOf("geoip-r1-telegram.txt");
  // Public resolvers run by mainland providers.
  for (const char *a : {"223.5.5.5", "223.6.6.6", "114.114.114.114", "180.76.76.76", "1.2.4.8", "2400:3200::1",
                        "2400:da00::6666", "2402:4e00::"})
    EXPECT_TRUE(inList(cn, a)) << a;
  // Resolvers run elsewhere, and the messaging service's servers.
  for (const char *a : {"8.8.8.8", "1.1.1.1", "9.9.9.9", "208.67.222.222", "2001:4860:4860::8888",
                        "2606:4700:4700::1111", "149.154.167.50", "91.108.56.100"})
    EXPECT_FALSE(inList(cn, a)) << a;
  for (const char *a : {"149.154.167.50", "91.108.56.100", "2001:67c:4e8:f004::a"})
    EXPECT_TRUE(inList(telegram, a)) << a;
  // No address may be in both lists, so which one a lookup tries first cannot change the result.
  for (const geo::Prefix &t : telegram)
    for (const geo::Prefix &c : cn) {
      const geo::Range x = geo::rangeOf(t), y = geo::rangeOf(c);
      // Two ranges with both ends included overlap when each starts no later than the other ends.
      // The family is compared too, since equal values in IPv4 and IPv6 are different addresses.
      EXPECT_FALSE(x.family == y.family && x.first <= y.last && y.first <= x.last)
          << geo::formatPrefix(t) << " overlaps " << geo::formatPrefix(c);
    }
}

// The licence entries name what the lists came from: the address data at the
// version the script fetches, under its licences, and the curated lists.
TEST(Rulesets, LicenceEntriesNameTheSources) {
  std::smatch m;
  const std::string script = readFile(QUILLON_COLLECT_GEO);
  // The line feeds in the pattern make version= fill a whole line. The match keeps iterators into
  // script, so script has to be a named string that outlives it.
  ASSERT_TRUE(std::regex_search(script, m, std::regex("\nversion=([0-9.]+)\n")));
  const std::string version = m[1];

  std::map<std::string, std::string> texts;
  quillon::assetLicenseSource()([&texts](const quillon::LicenseEntry &e) {
    texts[e.packages.value(0).toStdString()] = e.text.toStdString();
    return true;
  });
  // A missing entry gives an empty text through operator[], so each search below fails with its
  // needle named.
  const std::string addresses = texts["@ip-location-db/geo-whois-asn-country"];
  // The version read from the script comes first: raising it there without updating the licence
  // entry fails here.
  for (const std::string &needle :
       {version, std::string("CC0-1.0"), std::string("nro.net"), std::string("Attribution 4.0 International"),
        std::string("core.telegram.org/resources/cidr.txt")})
    EXPECT_NE(addresses.find(needle), std::string::npos) << needle;
  EXPECT_NE(texts["Quillon rule lists"].find("scripts/collect-geo.sh"), std::string::npos);
}
