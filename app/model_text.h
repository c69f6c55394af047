// Text, Base64, UTF-8 and JSON helpers of the model layer. Node names and
// links are compared, measured and sorted in UTF-16 code units, and trimming
// and the regex white-space class follow the subscription text conventions
// (U+FEFF, U+00A0 and U+3000 count as white space), which Qt's defaults do not.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

class QRegularExpression;

namespace quillon {

// Every ordered JSON value of the model: objects keep insertion order.
using Json = nlohmann::ordered_json;

namespace text {

// Unicode White_Space plus the byte-order mark: what "trimmed" removes.
bool isTrimSpace(char16_t c);
// The regex white-space class (\s of the link and rule patterns): like
// isTrimSpace but without U+0085.
bool isPatternSpace(char16_t c);
// The same class as a bracketed regex piece for QRegularExpression.
QString patternSpaceClass();

QString trimmed(QStringView s);
QString trimmedStart(QStringView s);
QString trimmedEnd(QStringView s);
// s without any white space of the pattern class.
QString withoutSpace(QStringView s);
// s cut to at most `max` code units and "…" when longer, never between the
// halves of a surrogate pair: what the panel sends is laid out only as far as
// a person reads it.
QString capped(const QString &s, qsizetype max);

// The bidirectional embedding, override and isolate controls (U+202A..U+202E,
// U+2066..U+2069) as a pattern, for a search in a rich text document.
const QRegularExpression &directionControls();
// s without those controls: text from the panel shows its characters in the
// order they were sent ("exe.nalP" never reads "Plan.exe"). The same string
// (no copy) when there is none.
QString withoutDirectionControls(const QString &s);

// Full, locale-independent case mapping ("ß" -> "SS").
QString upper(QStringView s);
QString lower(QStringView s);
// ASCII-only lower case (host names).
QString asciiLower(QStringView s);

// Standard Base64 with exact padding; "-" and "_" are NOT accepted here.
std::optional<QByteArray> base64Decode(QStringView s);
// Pads with "=" to a multiple of four after mapping "-_" to "+/".
QString base64UrlToStandardPadded(QStringView s);
// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const QByteArray &bytes);
// Strict UTF-8: fails on malformed, overlong or surrogate sequences; a BOM is kept.
std::optional<QString> utf8Decode(const QByteArray &bytes);

// How percent-decoding treats input it cannot decode cleanly.
enum class PercentMode {
  // A "%" not followed by two hex digits stays literal.
  lenient,
  // A "%" not followed by two hex digits, or a lone surrogate, fails.
  strict,
};

// Percent-decoding to UTF-8 text; always fails when the decoded bytes are not UTF-8.
std::optional<QString> percentDecode(QStringView s, bool plusAsSpace, PercentMode mode = PercentMode::lenient);

// A decimal integer with an optional sign, nothing else (after trimming).
std::optional<qint64> parseDecimal(QStringView s);

// Conversions between QString and the UTF-8 strings of nlohmann::json.
inline std::string toStd(const QString &s) { return s.toStdString(); }
inline QString fromStd(const std::string &s) { return QString::fromStdString(s); }

// The value of a JSON field as text: strings as they are, null as "",
// numbers in decimal, true/false, anything else as compact JSON.
QString jsonText(const Json &v);

// The JSON object text holds; none for anything else (not JSON, or not an object).
std::optional<Json> parseObject(const QString &text);
// Compact JSON with non-ASCII as is.
std::string dumpCompact(const Json &v);
// A copy with the keys of every object sorted in UTF-16 code-unit order.
Json canonical(const Json &v);
// Whether arrays and objects nest more than limit levels in v (v itself, when
// it is one, is level 1). Walks without recursion, so any depth is safe to ask.
bool nestedDeeperThan(const Json &v, int limit);

// Texts sorted in UTF-16 code-unit order.
void sortCodeUnits(QStringList &list);

}  // namespace text
}  // namespace quillon
