// Build-time generator of the message catalogue classes.
//
//   quillon_l10n_gen <keys.json> <data-dir> <out-dir>
//
// Reads the ordered key list (key -> parameter types) and one JSON file per
// language (key -> text with {0}, {1}, ... placeholders; {{ and }} for literal
// braces) and writes C++ under <out-dir>/l10n/gen/. Any problem in the data
// stops the build with a message naming the file and the key.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

struct Key {
  std::string name;
  std::vector<std::string> types; // "int" or "text"
};

// A text cut into literal pieces and parameter references.
using Piece = std::variant<std::string, int>;

struct Lang {
  std::string code;      // zh, zh_Hant, en, ...
  std::string cls;       // AppLocZh, ...
  std::string base;      // AppLoc, or AppLocZh for zh_Hant
  std::string file;      // generated file stem: zh holds both Chinese classes
  bool partial = false;  // zh_Hant: only what it overrides
};

const std::vector<Lang> kLangs = {
    {"zh", "AppLocZh", "AppLoc", "zh", false}, {"zh_Hant", "AppLocZhHant", "AppLocZh", "zh", true},
    {"en", "AppLocEn", "AppLoc", "en", false}, {"de", "AppLocDe", "AppLoc", "de", false},
    {"es", "AppLocEs", "AppLoc", "es", false}, {"ja", "AppLocJa", "AppLoc", "ja", false},
    {"ko", "AppLocKo", "AppLoc", "ko", false}, {"ru", "AppLocRu", "AppLoc", "ru", false},
};

int g_errors = 0;

void fail(const std::string &msg) {
  std::cerr << "quillon_l10n_gen: error: " << msg << '\n';
  ++g_errors;
}

ojson readJson(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::cerr << "quillon_l10n_gen: error: cannot open " << p << '\n';
    std::exit(1);
  }
  try {
    return ojson::parse(in);
  } catch (const std::exception &e) {
    std::cerr << "quillon_l10n_gen: error: " << p << " is not valid JSON: " << e.what() << '\n';
    std::exit(1);
  }
}

bool parseText(const std::string &where, const std::string &text, int paramCount, std::vector<Piece> &out) {
  std::string lit;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        lit += '{';
        ++i;
        continue;
      }
      size_t close = text.find('}', i);
      std::string num = close == std::string::npos ? std::string() : text.substr(i + 1, close - i - 1);
      bool digits = !num.empty() && num.size() < 4 && num.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) {
        fail(where + ": stray '{' (write {{ for a literal brace, {N} for a parameter)");
        return false;
      }
      int n = std::stoi(num);
      if (n >= paramCount) {
        fail(where + ": placeholder {" + num + "} out of range (the message takes " + std::to_string(paramCount) +
             " parameter(s))");
        return false;
      }
      if (!lit.empty()) out.emplace_back(lit);
      lit.clear();
      out.emplace_back(n);
      i = close;
    } else if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        lit += '}';
        ++i;
        continue;
      }
      fail(where + ": stray '}' (write }} for a literal brace)");
      return false;
    } else {
      lit += c;
    }
  }
  if (!lit.empty()) out.emplace_back(lit);
  std::set<int> used;
  for (const auto &p : out)
    if (std::holds_alternative<int>(p)) used.insert(std::get<int>(p));
  for (int n = 0; n < paramCount; ++n)
    if (!used.count(n)) fail(where + ": parameter {" + std::to_string(n) + "} is never used");
  if (text.empty()) fail(where + ": empty text");
  return true;
}

// A UTF-16 string literal; non-ASCII stays as UTF-8 in the source.
std::string literal(const std::string &s) {
  std::string r = "u\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '"': r += "\\\""; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      case '?': r += "\\?"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x\"u\"", c);
          r += buf;
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  return r + "\"";
}

const char *kParamNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};

std::string signature(const Key &k) {
  std::string s = k.name + "(";
  for (size_t i = 0; i < k.types.size(); ++i) {
    if (i) s += ", ";
    s += k.types[i] == "int" ? "qint64 " : "const QString &";
    s += kParamNames[i];
  }
  return s + ") const";
}

std::string body(const Key &k, const std::vector<Piece> &pieces) {
  auto expr = [&](const Piece &p) -> std::string {
    if (std::holds_alternative<std::string>(p)) return "QStringLiteral(" + literal(std::get<std::string>(p)) + ")";
    int n = std::get<int>(p);
    if (k.types[n] == "int") return std::string("QString::number(") + kParamNames[n] + ")";
    return kParamNames[n];
  };
  if (pieces.size() == 1)
    return "return " +
           (std::holds_alternative<int>(pieces[0]) && k.types[std::get<int>(pieces[0])] == "text"
                ? std::string("QString(") + expr(pieces[0]) + ")"
                : expr(pieces[0])) +
           ";";
  std::string s = "QString r;\n    r.reserve(64);\n";
  for (const auto &p : pieces) s += "    r += " + expr(p) + ";\n";
  return s + "    return r;";
}

void writeIfChanged(const fs::path &p, const std::string &content) {
  std::ifstream in(p, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() == content) return;
  }
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
      std::cerr << "quillon_l10n_gen: error: cannot write " << tmp << '\n';
      std::exit(1);
    }
  }
  fs::rename(tmp, p);
}

const char *kBanner = "// Generated by quillon_l10n_gen from app/l10n/data/*.json. Do not edit.\n";

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::cerr << "usage: quillon_l10n_gen <keys.json> <data-dir> <out-dir>\n";
    return 2;
  }
  const fs::path keysPath = argv[1], dataDir = argv[2], outDir = fs::path(argv[3]) / "l10n" / "gen";

  std::vector<Key> keys;
  std::set<std::string> keyNames;
  {
    ojson j = readJson(keysPath);
    if (!j.is_object()) {
      std::cerr << "quillon_l10n_gen: error: " << keysPath << " must be an object\n";
      return 1;
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
      Key k{it.key(), {}};
      if (!it.value().is_array()) {
        fail(keysPath.string() + ": " + k.name + ": parameter list must be an array");
        continue;
      }
      for (const auto &t : it.value()) {
        if (!t.is_string() || (t != "int" && t != "text"))
          fail(keysPath.string() + ": " + k.name + ": parameter type must be \"int\" or \"text\"");
        else k.types.push_back(t.get<std::string>());
      }
      if (k.types.size() > 8) fail(keysPath.string() + ": " + k.name + ": too many parameters");
      keyNames.insert(k.name);
      keys.push_back(std::move(k));
    }
  }

    // lang code -> key -> pieces
  std::map<std::string, std::map<std::string, std::vector<Piece>>> texts;
  for (const Lang &lang : kLangs) {
    fs::path file = dataDir / (lang.code + ".json");
    std::string src = lang.code;
    if (!fs::exists(file)) {
      if (lang.code == "zh" || lang.code == "en" || lang.code == "zh_Hant") {
        std::cerr << "quillon_l10n_gen: error: missing " << file << '\n';
        return 1;
      }
      std::cerr << "quillon_l10n_gen: warning: " << file << " is missing; " << lang.cls << " uses the English texts\n";
      file = dataDir / "en.json";
      src = "en";
    }
    ojson j = readJson(file);
    if (!j.is_object()) {
      fail(file.string() + " must be an object of key -> text");
      continue;
    }
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!keyNames.count(it.key())) fail(file.string() + ": unknown key \"" + it.key() + "\"");
    auto &table = texts[lang.code];
    for (const Key &k : keys) {
      auto it = j.find(k.name);
      if (it == j.end()) {
        if (!lang.partial) fail(file.string() + ": missing key \"" + k.name + "\"");
        continue;
      }
      if (!it->is_string()) {
        fail(file.string() + ": \"" + k.name + "\" must be a string");
        continue;
      }
      std::vector<Piece> pieces;
      if (parseText(file.string() + ": \"" + k.name + "\"", it->get<std::string>(), static_cast<int>(k.types.size()),
                    pieces))
        table[k.name] = std::move(pieces);
    }
  }
  if (g_errors) {
    std::cerr << "quillon_l10n_gen: " << g_errors << " error(s) in the message catalogue data\n";
    return 1;
  }

    // Base class.
  {
    std::string h = kBanner;
    h += "#pragma once\n\n#include <QString>\n#include <QtGlobal>\n\n#include <utility>\n\n";
    h += "// The message catalogue: one member per message. Instances come from\n"
         "// lookupAppLoc() (l10n/loc.h) and hold nothing but their locale name.\n";
    h += "class AppLoc\n{\npublic:\n"
         "    explicit AppLoc(QString localeName) : localeName(std::move(localeName)) {}\n"
         "    virtual ~AppLoc() = default;\n"
         "    AppLoc(const AppLoc &) = delete;\n"
         "    AppLoc &operator=(const AppLoc &) = delete;\n\n"
         "    // zh, zh_Hant, en, de, es, ja, ko or ru; starts with \"zh\" exactly for Chinese.\n"
         "    const QString localeName;\n\n";
    for (const Key &k : keys) h += "    virtual QString " + signature(k) + " = 0;\n";
    h += "};\n";
    h += "\ninline constexpr int kAppLocMessageCount = " + std::to_string(keys.size()) + ";\n";
    writeIfChanged(outDir / "app_localizations.h", h);
  }

    // One header and one source per language file (zh holds both scripts).
  std::vector<std::string> stems;
  for (const Lang &lang : kLangs)
    if (stems.empty() || stems.back() != lang.file) stems.push_back(lang.file);
  for (const std::string &stem : stems) {
    std::string h = kBanner, c = kBanner;
    h += "#pragma once\n\n#include \"l10n/gen/app_localizations.h\"\n";
    c += "#include \"l10n/gen/app_localizations_" + stem + ".h\"\n";
    for (const Lang &lang : kLangs) {
      if (lang.file != stem) continue;
      const auto &table = texts[lang.code];
      const bool final_ = lang.code != "zh";
      h += "\nclass " + lang.cls + (final_ ? " final" : "") + " : public " + lang.base + "\n{\npublic:\n";
      if (lang.base == "AppLoc")
        h += "    " + lang.cls + "() : AppLoc(QStringLiteral(" + literal(lang.code) + ")) {}\n";
      else h += "    " + lang.cls + "() : " + lang.base + "(QStringLiteral(" + literal(lang.code) + ")) {}\n";
      if (lang.code == "zh")
        h += "\nprotected:\n    explicit AppLocZh(QString name) : AppLoc(std::move(name)) {}\n\npublic:\n";
      for (const Key &k : keys) {
        auto it = table.find(k.name);
        if (it == table.end()) continue;
        h += "    QString " + signature(k) + " override;\n";
        c += "\nQString " + lang.cls + "::" + signature(k) + "\n{\n    " + body(k, it->second) + "\n}\n";
      }
      h += "};\n";
    }
    writeIfChanged(outDir / ("app_localizations_" + stem + ".h"), h);
    writeIfChanged(outDir / ("app_localizations_" + stem + ".cpp"), c);
  }

    // A call table over every member, for the tests' completeness checks only.
  {
    std::string h = kBanner;
    h += "#pragma once\n\n#include \"l10n/gen/app_localizations.h\"\n\n#include <QStringList>\n#include <vector>\n\n"
         "struct AppLocMember\n{\n    const char *name;\n    QStringList types; // \"int\" or \"text\"\n"
         "    // Calls the member; ints are parsed from args.\n"
         "    QString (*call)(const AppLoc &, const QStringList &args);\n};\n\n"
         "const std::vector<AppLocMember> &appLocMembers();\n";
    writeIfChanged(outDir / "app_localizations_members.h", h);
    std::string c = kBanner;
    c += "#include \"l10n/gen/app_localizations_members.h\"\n\n";
    c +=
        "const std::vector<AppLocMember> &appLocMembers()\n{\n    static const std::vector<AppLocMember> members = {\n";
    for (const Key &k : keys) {
      std::string types, args;
      for (size_t i = 0; i < k.types.size(); ++i) {
        types += std::string(i ? ", " : "") + "QStringLiteral(" + literal(k.types[i]) + ")";
        args += std::string(i ? ", " : "") + (k.types[i] == "int" ? "a.value(" + std::to_string(i) + ").toLongLong()"
                                                                  : "a.value(" + std::to_string(i) + ")");
      }
      c += "        {\"" + k.name + "\", {" + types + "}, [](const AppLoc &l, const QStringList &a) { " +
           (k.types.empty() ? "Q_UNUSED(a); " : "") + "return l." + k.name + "(" + args + "); }},\n";
    }
    c += "    };\n    return members;\n}\n";
    writeIfChanged(outDir / "app_localizations_members.cpp", c);
  }
  return 0;
}
