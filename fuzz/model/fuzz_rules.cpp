// Stored rule lists and typed rule values.
#include "custom_rules.h"
#include "fuzz_input.h"
#include "kernel_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace quillon;
  const QString input = fuzzText(data, size);
  const QList<CustomRule> rules = CustomRules::decode(input);
  const auto unknown = CustomRules::unknownEntries(input);
  const QString stored = CustomRules::encode(rules, unknown);
  // What was saved reads back as the same rules.
  if (CustomRules::decode(stored) != rules) __builtin_trap();
  // ...and keeps the entries a newer version wrote, as they were.
  if (CustomRules::unknownEntries(stored) != unknown) __builtin_trap();
  QList<CustomRule> typed;
  for (int k = 0; k <= int(RuleKind::process); ++k) {
    const auto n = CustomRules::normalize(RuleKind(k), input);
    if (n.value.has_value() == n.error.has_value()) __builtin_trap();
    if (n.value) {
      // A normalised value normalises to itself.
      const auto again = CustomRules::normalize(RuleKind(k), *n.value);
      if (again.value != n.value) __builtin_trap();
      CustomRules::editorCheck(RuleKind(k), *n.value);
      typed.append({RuleKind(k), *n.value, RuleAction(k % 3)});
    }
  }
  CustomRules::ruleLines(rules + typed);
  CustomRules::directDnsRules(rules + typed);
  CustomRules::fingerprint(rules + typed);
  KernelConfig::buildMulti({}, 0, QString(), QStringLiteral("Rule"), rules + typed);
  return 0;
}
