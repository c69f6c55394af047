// The brand configuration's download section of the in-app update.
#include "update/update_download.h"

#include <gtest/gtest.h>

using namespace quillon;
using namespace Qt::StringLiterals;

namespace {

TEST(UpdateDownloadSection, KeepsOnlyHttpsSitesAndValidSlugs) {
  // A section that is not an object gives an empty value and no exception.
  EXPECT_EQ(UpdateDownload::fromJson(nlohmann::json::array()), UpdateDownload{});
  EXPECT_EQ(UpdateDownload::fromJson(nlohmann::json("https://x")), UpdateDownload{});
  const auto d = UpdateDownload::fromJson(nlohmann::ordered_json::parse(R"({
    "sites": [" https://a.example/// ", "http://plain.example", "https://a.example", 5, "HTTPS://B.example/dl/",
              "https://", "ftp://c.example", "https://b.example/dl"],
    "slugs": {" macos ": " quillon-mac ", "win": "bad slug", "linux": 3, " ": "x", "arm": "ok_1"}})"));
  EXPECT_EQ(d.sites, (QStringList{u"https://a.example"_s, u"HTTPS://B.example/dl"_s, u"https://b.example/dl"_s}));
  // Keys and slugs are trimmed. A slug with a blank inside, a number and a blank key are each
  // skipped without affecting the rest.
  const QMap<QString, QString> slugs = {{u"macos"_s, u"quillon-mac"_s}, {u"arm"_s, u"ok_1"_s}};
  EXPECT_EQ(d.slugs, slugs);
  // Non-list sites and non-object slugs are skipped.
  EXPECT_EQ(UpdateDownload::fromJson(nlohmann::json::parse(R"({"sites": "https://a", "slugs": ["x"]})")),
            UpdateDownload{});
}

}  // namespace
