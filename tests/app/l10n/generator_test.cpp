// The catalogue generator refuses broken data with a message that names the
// file and the key, and builds a missing translation from English.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <map>
#include <string>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

struct GenResult {
  int exitCode = -1;
  QString err;
  QString dir;
};

void writeFile(const QString &path, const std::string &content) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(content.data(), static_cast<qint64>(content.size()));
}

// keys: a -> [], b -> ["int","text"]
json goodTexts() { return json{{"a", "A"}, {"b", "{1}: {0}"}}; }

GenResult generate(const std::map<std::string, std::string> &files, QTemporaryDir &tmp) {
  GenResult r;
  const QString data = tmp.filePath(u"data"_s);
  QDir().mkpath(data);
  for (const auto &[name, content] : files) writeFile(data + u'/' + QString::fromStdString(name), content);
  QProcess p;
  p.start(QString::fromUtf8(QUILLON_L10N_GEN), {data + u"/keys.json"_s, data, tmp.filePath(u"out"_s)});
  p.waitForFinished(30000);
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.err = QString::fromUtf8(p.readAllStandardError());
  r.dir = tmp.filePath(u"out/l10n/gen"_s);
  return r;
}

std::map<std::string, std::string> baseFiles() {
  const std::string keys = json{{"a", json::array()}, {"b", {"int", "text"}}}.dump();
  std::map<std::string, std::string> files = {
      {"keys.json", keys},
      {"zh.json", goodTexts().dump()},
      {"en.json", goodTexts().dump()},
      {"zh_Hant.json", json{{"a", "甲"}}.dump()},
  };
  for (const char *lang : {"de", "es", "ja", "ko", "ru"}) files[std::string(lang) + ".json"] = goodTexts().dump();
  return files;
}

QString readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

TEST(Generator, GoodDataBuilds) {
  QTemporaryDir tmp;
  auto files = baseFiles();
  files["en.json"] = json{{"a", "{{x}} A"}, {"b", "{1} / {0} / {1}"}}.dump();
  const GenResult r = generate(files, tmp);
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QString base = readAll(r.dir + u"/app_localizations.h"_s);
  EXPECT_TRUE(base.contains(u"virtual QString b(qint64 a, const QString &b) const = 0;"));
  const QString en = readAll(r.dir + u"/app_localizations_en.cpp"_s);
  EXPECT_TRUE(en.contains(u"u\"{x} A\""));
  const QString zh = readAll(r.dir + u"/app_localizations_zh.h"_s);
  EXPECT_TRUE(zh.contains(u"class AppLocZhHant final : public AppLocZh"));
}

TEST(Generator, MissingLanguageFallsBackToEnglishWithAWarning) {
  QTemporaryDir tmp;
  auto files = baseFiles();
  files.erase("ko.json");
  files["en.json"] = json{{"a", "English A"}, {"b", "{1} {0}"}}.dump();
  const GenResult r = generate(files, tmp);
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(u"warning"));
  EXPECT_TRUE(r.err.contains(u"ko.json"));
  EXPECT_TRUE(readAll(r.dir + u"/app_localizations_ko.cpp"_s).contains(u"English A"));
}

TEST(Generator, BrokenDataFailsWithAClearMessage) {
  struct Case {
    const char *name;
    std::string file;
    std::string content; // empty: remove the file
    const char16_t *message;
  };
  const Case cases[] = {
      {"missing key", "de.json", json{{"a", "A"}}.dump(), u"de.json: missing key \"b\""},
      {"unknown key", "es.json", json{{"a", "A"}, {"b", "{0}{1}"}, {"c", "C"}}.dump(), u"es.json: unknown key \"c\""},
      {"unknown override", "zh_Hant.json", json{{"zz", "Z"}}.dump(), u"zh_Hant.json: unknown key \"zz\""},
      {"placeholder out of range", "ja.json", json{{"a", "A"}, {"b", "{0}{2}"}}.dump(),
       u"placeholder {2} out of range"},
      {"placeholder on a getter", "ru.json", json{{"a", "A{0}"}, {"b", "{0}{1}"}}.dump(),
       u"placeholder {0} out of range"},
      {"stray brace", "en.json", json{{"a", "A {x}"}, {"b", "{0}{1}"}}.dump(), u"stray '{'"},
      {"stray closing brace", "en.json", json{{"a", "A }"}, {"b", "{0}{1}"}}.dump(), u"stray '}'"},
      {"unused parameter", "zh.json", json{{"a", "A"}, {"b", "{0}"}}.dump(), u"parameter {1} is never used"},
      {"empty text", "en.json", json{{"a", ""}, {"b", "{0}{1}"}}.dump(), u"\"a\": empty text"},
      {"not a string", "en.json", json{{"a", 5}, {"b", "{0}{1}"}}.dump(), u"\"a\" must be a string"},
      {"bad json", "de.json", "{\"a\": ", u"is not valid JSON"},
      {"bad parameter type", "keys.json", json{{"a", json::array()}, {"b", {"int", "float"}}}.dump(),
       u"must be \"int\" or \"text\""},
      {"missing Simplified Chinese", "zh.json", "", u"missing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir tmp;
    auto files = baseFiles();
    if (c.content.empty()) files.erase(c.file);
    else files[c.file] = c.content;
    const GenResult r = generate(files, tmp);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains(QString::fromUtf16(c.message))) << r.err.toStdString();
        // Nothing half-written is left for the build to pick up.
    EXPECT_FALSE(QFile::exists(r.dir + u"/app_localizations.h"_s));
  }
}
