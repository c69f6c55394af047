// Plan descriptions: the reader never crashes or hangs, and what it gives
// keeps its promises (no leading, trailing or doubled separator, at most one
// header, no empty line, plain text trimmed with blank lines collapsed).
#include "fuzz_input.h"
#include "plan_content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace quillon;
  const QString text = fuzzText(data, size);
  const PlanContentModel m = parsePlanContent(text);
  int headers = 0;
  for (qsizetype i = 0; i < m.blocks.size(); ++i) {
    const PlanBlock &b = m.blocks[i];
    if (std::holds_alternative<PlanRule>(b)) {
      if (i == 0 || i == m.blocks.size() - 1 || std::holds_alternative<PlanRule>(m.blocks[i - 1])) __builtin_trap();
    } else if (std::holds_alternative<PlanHeader>(b)) {
      ++headers;
    } else {
      const PlanLine &line = std::get<PlanLine>(b);
      if (line.text().trimmed().isEmpty() && !line.icon) __builtin_trap();
    }
  }
  if (headers > 1) __builtin_trap();
  if (m.form == PlanContentModel::Form::plain && (m.plain != m.plain.trimmed() || m.plain.contains(u"\n\n")))
    __builtin_trap();
  const QString plain = plan_content::plainText(text);
  if (plain != plain.trimmed()) __builtin_trap();
  return 0;
}
