// The region of a node name (two capital letters, "" when none), its flag
// emoji and flag asset. Pure functions; region lookups of a text are
// memoised process-wide, the memo being emptied once it passes 4000 entries.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <utility>

namespace quillon {

QString regionCodeOf(QStringView name);
// The name without a leading flag emoji, trimmed; unchanged when it has none.
QString nameWithoutFlag(QStringView name);
// The leading flag emoji (two regional indicator symbols), or "".
QString flagOf(QStringView name);
// The region named by the words of a text, or "". Memoised.
QString matchRegionCode(QStringView text);
// The code, in upper case, is one of the 55 regions with a flag image.
bool hasFlag(QStringView code);
// "assets/flags/<code in lower case>.png" (does not test hasFlag).
QString flagAssetOf(QStringView code);
// The 55 flag codes in their fixed order.
const QStringList &flagCodes();

// For tests and benchmarks: the memo's current size, and emptying it.
qsizetype regionMemoSize();
void clearRegionMemo();
// For tests: the next span [first, second) at or after pos that the domain
// step looks at (a match of its domain-candidate pattern), or nothing.
std::optional<std::pair<qsizetype, qsizetype>> nextDomainCandidate(QStringView s, qsizetype pos);

}  // namespace quillon
