// The user's routing rules: validation and normalisation per kind, cleaning,
// the stored form (keeping entries a newer version wrote), priority order,
// kernel rule lines, DNS rules for DIRECT domains and the fingerprint.
#pragma once

#include "model_text.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

namespace quillon {

enum class RuleKind { domain, keyword, ipCidr, domainFull, port, process };
enum class RuleAction { proxy, direct, reject };
enum class RuleInputError {
  empty,
  tooLong,
  notAscii,
  looksLikeIp,
  badDomain,
  badKeyword,
  badIp,
  badPrefix,
  badPort,
  badProcess,
  wildcardInFull,
  looksLikeProcess,
  processTooLongMac
};

QString ruleKindName(RuleKind k);
std::optional<RuleKind> ruleKindFromName(QStringView name);
QString ruleActionName(RuleAction a);
std::optional<RuleAction> ruleActionFromName(QStringView name);
// The kernel's target: "proxy", "DIRECT" or "REJECT".
QString ruleActionKernelText(RuleAction a);
QString ruleInputErrorName(RuleInputError e);

struct CustomRule {
  RuleKind kind = RuleKind::domain;
  QString v;
  RuleAction action = RuleAction::proxy;

  // {"k": kind name, "v": value, "a": action name}
  Json toJson() const;
  // A rule only from an object with a known "k" and "a" (exact case) and a string "v"; not normalised.
  static std::optional<CustomRule> fromJson(const Json &v);
  // kind ":" value "→" action
  QString toString() const;

  bool operator==(const CustomRule &) const = default;
};

struct RuleNormalization {
  std::optional<QString> value;          // set when accepted
  std::optional<RuleInputError> error;   // set when refused
};

class CustomRules {
 public:
  CustomRules() = delete;

  static constexpr int kMaxRules = 300;
  static constexpr int kMaxUnknown = 300;
  // Nesting levels of arrays and objects kept in an unknown entry, the entry
  // itself included.
  static constexpr int kMaxUnknownDepth = 64;

  static RuleNormalization normalize(RuleKind kind, QStringView input);
  static QList<CustomRule> sanitize(const QList<CustomRule> &rules);
  static QList<CustomRule> decode(QStringView stored);
  static std::vector<Json> unknownEntries(QStringView stored);
  static QString encode(const QList<CustomRule> &rules, const std::vector<Json> &unknown);
  static bool isDuplicate(const QList<CustomRule> &rules, RuleKind kind, QStringView value);
  static std::optional<RuleInputError> editorCheck(RuleKind kind, QStringView value);
  static QList<CustomRule> ordered(const QList<CustomRule> &rules);
  static QStringList ruleLines(const QList<CustomRule> &rules);
  static Json directDnsRules(const QList<CustomRule> &rules);  // JSON array
  static QString fingerprint(const QList<CustomRule> &rules);
};

}  // namespace quillon
