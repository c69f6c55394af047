// The rule lists' building blocks: ranges to the fewest prefixes, address and
// prefix texts, and the faults of domain lists.
#include "geo_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds ranges and prefixes from plain address texts, runs them through the geo functions and
// compares the resulting texts with tables. The merge test goes parseAddress, toPrefixes,
// formatPrefix, so a fault in parsing or formatting shows there too; the later tests take those
// steps singly and then turn to domain names. A range takes its family from its first address, so
// both ends of a pair must belong to one family. The tests share no state and can run in any
// order.
geo::Range range(const std::string &first, const std::string &last) {
  const auto a = geo::parseAddress(first), b = geo::parseAddress(last);
  EXPECT_TRUE(a && b) << first << " " << last;
  return {a->family, a->value, b->value};
}

// Keeps the order toPrefixes returns, so a comparison with the result checks the sorting as well
// as the set of prefixes.
std::vector<std::string> merged(const std::vector<geo::Range> &ranges) {
  std::vector<std::string> out;
  for (const geo::Prefix &p : geo::toPrefixes(ranges)) out.push_back(geo::formatPrefix(p));
  return out;
}

// Each pair is a first and last address, both included. The ranges may stand in any order, but the
// prefixes must be in output order.
struct MergeCase {
  const char *what;
  std::vector<std::pair<std::string, std::string>> ranges;
  std::vector<std::string> prefixes;
};

}  // namespace

TEST(GeoLists, RangesBecomeTheFewestPrefixes) {
  const std::vector<MergeCase> cases = {
      {"a single IPv4 address", {{"1.2.3.4", "1.2.3.4"}}, {"1.2.3.4/32"}},
      {"a single IPv6 address", {{"2001:db8::1", "2001:db8::1"}}, {"2001:db8::1/128"}},
      {"an aligned block", {{"10.0.0.0", "10.0.0.255"}}, {"10.0.0.0/24"}},
      {"a range that starts inside one block", {{"1.0.1.0", "1.0.3.255"}}, {"1.0.1.0/24", "1.0.2.0/23"}},
      {"a range across two boundaries", {{"10.0.0.255", "10.0.2.0"}}, {"10.0.0.255/32", "10.0.1.0/24", "10.0.2.0/32"}},
      {"adjacent ranges merge", {{"10.0.0.128", "10.0.0.255"}, {"10.0.0.0", "10.0.0.127"}}, {"10.0.0.0/24"}},
      {"overlapping ranges merge",
       {{"10.0.0.100", "10.0.0.200"}, {"10.0.0.0", "10.0.0.150"}},
       {"10.0.0.0/25", "10.0.0.128/26", "10.0.0.192/29", "10.0.0.200/32"}},
      {"a range inside another", {{"10.0.0.0", "10.0.0.255"}, {"10.0.0.7", "10.0.0.9"}}, {"10.0.0.0/24"}},
      {"a gap stays a gap", {{"10.0.0.0", "10.0.0.0"}, {"10.0.0.2", "10.0.0.2"}}, {"10.0.0.0/32", "10.0.0.2/32"}},
      {"the whole IPv4 space", {{"0.0.0.0", "255.255.255.255"}}, {"0.0.0.0/0"}},
      {"the top of the IPv4 space",
       {{"255.255.255.255", "255.255.255.255"}, {"255.255.255.254", "255.255.255.254"}},
       {"255.255.255.254/31"}},
      {"the whole IPv6 space", {{"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}, {"::/0"}},
      {"the top of the IPv6 space",
       {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}},
      {"an IPv6 range across a boundary",
       {{"2001:db8::", "2001:db8:2:ffff:ffff:ffff:ffff:ffff"}},
       {"2001:db8::/47", "2001:db8:2::/48"}},
      {"adjacent IPv6 ranges merge",
       {{"2400:3200::", "2400:3200:7fff:ffff:ffff:ffff:ffff:ffff"},
        {"2400:3200:8000::", "2400:3200:ffff:ffff:ffff:ffff:ffff:ffff"}},
       {"2400:3200::/32"}},
      {"families never merge, IPv4 comes first",
       {{"::1", "::1"}, {"0.0.0.0", "0.0.0.1"}, {"::", "::"}},
       {"0.0.0.0/31", "::/127"}},
  };
  for (const MergeCase &c : cases) {
    std::vector<geo::Range> ranges;
    // Ranges go in as the row lists them, sometimes the higher one first, so toPrefixes has to
    // sort them itself.
    for (const auto &[first, last] : c.ranges) ranges.push_back(range(first, last));
    EXPECT_EQ(merged(ranges), c.prefixes) << c.what;
  }
  EXPECT_TRUE(geo::toPrefixes({}).empty());
}

// Several spellings of an address must come out as one: lower case, no leading zeros, and "::" for
// the longest run of at least two zero groups. In 2001:0:0:1:0:0:0:1 the runs are two and three
// groups long, so the second is shortened and the first is written out.
TEST(GeoLists, AddressTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2400:3200:0000:0000:0000:0000:0000:0001", "2400:3200::1"},
  };
  for (const auto &[in, out] : cases) {
    const auto a = geo::parseAddress(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(geo::formatAddress(*a), out) << in;
  }
  // The whole text has to be an address: a trailing space, a zone such as %en0 or a third colon is
  // refused, not skipped.
  for (const char *bad : {"", "1.2.3", "1.2.3.256", "1.2.3.4 ", "fe80::1%en0", "2001:db8:::1", "example.com"})
    EXPECT_FALSE(geo::parseAddress(bad)) << bad;
}

TEST(GeoLists, PrefixTexts) {
  for (const char *good : {"1.0.1.0/24", "0.0.0.0/0", "1.2.3.4/32", "2400:3200::/32", "::/0", "2001:db8::1/128"}) {
    const auto p = geo::parsePrefix(good);
    ASSERT_TRUE(p) << good;
    EXPECT_EQ(geo::formatPrefix(*p), good);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1.2.3.4/24", "bits are set after the length"},
      {"1.2.3.0/33", "the length is longer than the address"},
      {"2001:db8::/129", "the length is longer than the address"},
      {"1.2.3.0", "no /length"},
      {"1.2.3.0/", "the length is not a number"},
      {"1.2.3.0/-1", "the length is not a number"},
      {"1.2.3/24", "not an IPv4 or IPv6 address"},
  };
  for (const auto &[text, why] : bad) {
    // A fresh string for each row, so a reason left by the row before cannot pass for this one.
    std::string error;
    EXPECT_FALSE(geo::parsePrefix(text, &error)) << text;
    EXPECT_EQ(error, why) << text;
  }
  const auto p = geo::parsePrefix("10.0.0.0/8");
  EXPECT_TRUE(geo::contains(*p, *geo::parseAddress("10.255.255.255")));
  EXPECT_FALSE(geo::contains(*p, *geo::parseAddress("11.0.0.0")));
  EXPECT_FALSE(geo::contains(*p, *geo::parseAddress("::a00:1"))) << "another family";
}

TEST(GeoLists, DomainSuffixes) {
  for (const char *good : {"cn", "example.com", "a-b.example.com", "xn--fiqs8s", "1688.com", "t.co"})
    EXPECT_TRUE(geo::isDomainSuffix(good)) << good;
  for (const char *bad :
       {"", "Example.com", "-a.com", "a-.com", "a..com", ".com", "com.", "a_b.com", "a b.com", "*.example.com"})
    EXPECT_FALSE(geo::isDomainSuffix(bad)) << bad;
  // A DNS label holds at most 63 characters; this one has 64.
  EXPECT_FALSE(geo::isDomainSuffix(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(geo::underSuffix("a.example.com", "example.com"));
  EXPECT_TRUE(geo::underSuffix("example.com", "example.com"));
  // The text does end in example.com, but a match must begin at a dot or be the whole name.
  EXPECT_FALSE(geo::underSuffix("badexample.com", "example.com"));
  EXPECT_TRUE(geo::underSuffix("www.gov.cn", "cn"));
}

TEST(GeoLists, DomainListFaults) {
  EXPECT_TRUE(geo::domainListFaults(
                  {{"ai", {"gemini.google.com"}}, {"intl", {"google.com", "youtube.com"}}, {"cn", {"cn", "baidu.com"}}})
                  .empty())
      << "a later list may cover an earlier entry: the earlier one wins";

  // The order of the lists is their precedence. A repeat within one list is "listed twice", while
  // google.com in cn, already held by intl, is reported as an entry that can never match.
  const std::vector<std::string> faults = geo::domainListFaults({
      {"intl", {"google.com", "Bad.com", "youtube.com", "youtube.com", "m.youtube.com"}},
      {"vendorcn", {"dl.google.com", "steamchina.com"}},
      {"cn", {"cn", "gov.cn", "google.com"}},
  });
  // The whole vector is compared, so faults must follow list and entry order, and the sound
  // entries, such as steamchina.com, must add none.
  EXPECT_EQ(faults, (std::vector<std::string>{
                        "intl: Bad.com is not a lower-case domain suffix",
                        "intl: youtube.com is listed twice",
                        "intl: m.youtube.com is already covered by youtube.com",
                        "vendorcn: dl.google.com can never match: intl comes first and holds google.com",
                        "cn: gov.cn is already covered by cn",
                        "cn: google.com can never match: intl comes first and holds google.com",
                    }));
}
