/*
 * Turns a plan's description, which may be a JSON list, HTML or plain text, into a bounded model
 * for a card, and caches the result by the text. parsePlanContent tries the forms in that order,
 * and the first that gives rows wins. For HTML, noise is removed, a header is cut out, and scan
 * walks the rest block by block, calling itself for nested blocks and turning the innermost into
 * lines of spans. The input is cut and made valid UTF-16 before a search runs, which the unchecked
 * matching needs. planContentModel holds one lock over lookup, parsing and insertion.
 */
#include "plan_content.h"

#include "model_text.h"

#include <QCache>
#include <QMutex>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace quillon {

using plan_content::decode;
using plan_content::plainText;

namespace {

constexpr auto kCi = QRegularExpression::CaseInsensitiveOption;
// Qt checks the whole subject for valid UTF-16 at every match, which makes a
// scan of many matches quadratic; the text is made valid once on the way in
// (bounded) and only ever cut at ASCII positions.
constexpr auto kNoCheck = QRegularExpression::DontCheckSubjectStringMatchOption;

// Every search below that holds "[^>]*" or a lazy run is linear: a tag pattern
// is only tried on the text up to its last ">" (no tag can match beyond it),
// and the lazy "open ... close" removals are done by hand, stopping at the
// first opener that has no closer (none after it can have one either).
QStringView upToLastTag(QStringView text) { return text.left(text.lastIndexOf(u'>') + 1); }

struct Found {
  qsizetype start = -1;
  qsizetype end = -1;
  explicit operator bool() const { return start >= 0; }
};

Found search(const QRegularExpression &re, QStringView text, qsizetype from) {
  // The cursor can lie behind the last tag, past the end of the cut text; that is no match.
  if (from > text.size()) return {};
  const QRegularExpressionMatch m = re.match(text, from, QRegularExpression::NormalMatch, kNoCheck);
  if (!m.hasMatch()) return {};
  return {m.capturedStart(0), m.capturedEnd(0)};
}

// The word boundary keeps longer names out: pre is not read as p, nor link as li. The captures are
// the name and the attributes.
const QRegularExpression &blockTagRe() {
  static const QRegularExpression re(QStringLiteral(R"(<(p|div|li|h[1-6]|section|blockquote)\b([^>]*)>)"), kCi);
  return re;
}
const QRegularExpression &blockStartRe() {
  static const QRegularExpression re(QStringLiteral(R"(<(p|div|li|h[1-6]|section|blockquote)\b)"), kCi);
  return re;
}
const QRegularExpression &hrRe() {
  static const QRegularExpression re(QStringLiteral("<hr[^>]*>"), kCi);
  return re;
}
const QRegularExpression &classAttrRe() {
  static const QRegularExpression re(QStringLiteral(R"re(\bclass\s*=\s*(?:"([^"']*)"|'([^"']*)'))re"), kCi);
  return re;
}

std::optional<QString> classValue(QStringView attributes) {
  const QRegularExpressionMatch m = classAttrRe().match(attributes);
  if (!m.hasMatch()) return std::nullopt;
  return m.hasCaptured(1) && m.capturedStart(1) >= 0 ? m.captured(1) : m.captured(2);
}

// Removes every "<open...>...close" (the opener's attributes end at its first
// ">"); `open` and `close` ignore case.
QString removeDelimited(const QString &text, QStringView open, QStringView close, bool openEndsAtGt) {
  // Works from left to right and copies what lies between the removals. With an opener of 4
  // characters at 1 and its closer of 3 at 6, it keeps the character at 0 and goes on at 9.
  QString out;
  qsizetype pos = 0;
  while (true) {
    const qsizetype o = text.indexOf(open, pos, Qt::CaseInsensitive);
    if (o < 0) break;
    qsizetype body = o + open.size();
    if (openEndsAtGt) {
      const qsizetype gt = text.indexOf(u'>', body);
      if (gt < 0) break;
      body = gt + 1;
    }
    const qsizetype c = text.indexOf(close, body, Qt::CaseInsensitive);
    if (c < 0) break;
    out += QStringView(text).mid(pos, o - pos);
    pos = c + close.size();
  }
  if (pos == 0) return text;
  out += QStringView(text).mid(pos);
  return out;
}

QString removeMatches(const QString &text, const QRegularExpression &re) {
  QString out;
  qsizetype pos = 0;
  // Only the search uses the shortened text; the pieces are copied from the whole, or the words
  // behind the last tag would be lost.
  QRegularExpressionMatchIterator it = re.globalMatch(upToLastTag(text), 0, QRegularExpression::NormalMatch, kNoCheck);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += QStringView(text).mid(pos, m.capturedStart(0) - pos);
    pos = m.capturedEnd(0);
  }
  if (pos == 0) return text;
  out += QStringView(text).mid(pos);
  return out;
}

QString dropNoise(const QString &html) {
  static const QRegularExpression doctype(QStringLiteral("<!DOCTYPE[^>]*>"), kCi);
  static const QRegularExpression meta(QStringLiteral("<meta[^>]*>"), kCi);
  static const QRegularExpression link(QStringLiteral("<link[^>]*>"), kCi);
  static const QRegularExpression frame(QStringLiteral("</?(html|head|body)[^>]*>"), kCi);
  // Comments go first, so a tag inside one cannot start a removal of its own. Style, script and
  // title lose their content too; of html, head and body only the tags go, because the description
  // lies inside.
  QString t = removeDelimited(html, u"<!--", u"-->", false);
  t = removeDelimited(t, u"<style", u"</style>", true);
  t = removeDelimited(t, u"<script", u"</script>", true);
  t = removeDelimited(t, u"<title", u"</title>", true);
  t = removeMatches(t, doctype);
  t = removeMatches(t, meta);
  t = removeMatches(t, link);
  return removeMatches(t, frame);
}

// The opening and closing patterns of a block tag (a fixed set of names), made once each.
std::pair<QRegularExpression, QRegularExpression> tagPatterns(const QString &name) {
  static QHash<QString, std::pair<QRegularExpression, QRegularExpression>> made;
  const QString key = name.toLower();
  auto it = made.find(key);
  if (it == made.end()) {
    const QString escaped = QRegularExpression::escape(key);
    it = made.insert(key, {QRegularExpression(u'<' + escaped + QStringLiteral(R"(\b)"), kCi),
                           QRegularExpression(QStringLiteral("</") + escaped + QStringLiteral(R"(\s*>)"), kCi)});
  }
  // Returned by value, so a later insertion into the table cannot move it from under the caller.
  return *it;
}

struct Balanced {
  QString inner;
  qsizetype end = 0;
};

// The block that opens at `at` with tag `name`: its inner text and the
// position behind its closing tag; an unclosed block runs to the end.
std::optional<Balanced> balanced(const QString &t, qsizetype at, const QString &name) {
  const qsizetype gt = t.indexOf(u'>', at);
  if (gt < 0) return std::nullopt;
  const qsizetype innerStart = gt + 1;
  const auto [openRe, closeRe] = tagPatterns(name);
  const QStringView view(t);
  qsizetype d = innerStart;
  // Counts only tags of the same name. For a div holding a, an inner div with b, then c: the inner
  // opener makes 2, its closer 1, and the outer closer ends the block, so the inner text runs from
  // a to c.
  int depth = 1;
  // Each search result stays valid until the cursor passes it, so the walk is linear.
  Found close;
  Found open;
  bool openNone = false;
  while (d <= t.size()) {
    if (!close || close.start < d) close = search(closeRe, upToLastTag(view), d);
    if (!close) return Balanced{t.mid(innerStart), t.size()};
    // openNone remembers that no opener is left, so the search is not repeated at every closer.
    if (!openNone && (!open || open.start < d)) {
      open = search(openRe, view, d);
      openNone = !open;
    }
    if (openNone || open.start >= close.start) {
      // At depth 1 this closer is the block's own; its start ends the inner text and its end is
      // where scan goes on.
      if (depth == 1) return Balanced{t.mid(innerStart, close.start - innerStart), close.end};
      --depth;
      d = close.end;
    } else {
      ++depth;
      d = open.end;
    }
  }
  return Balanced{t.mid(innerStart), t.size()};
}

bool isRule(QStringView attributes, QStringView inner) {
  // A block with words is never a rule, whatever its colours. An empty one is, when its attributes
  // name a grey line or a background, since an empty coloured block looks like a divider.
  if (!plainText(inner).isEmpty()) return false;
  const QString a = attributes.toString().toLower();
  return a.contains(u"grey-line") || a.contains(u"gray-line") || a.contains(u"background-color") ||
         a.contains(u"background:");
}

struct Inline {
  QList<PlanSpan> spans;
  std::optional<PlanIcon> icon;
};

Inline inlineOf(QStringView inner) {
  static const QRegularExpression tagRe(QStringLiteral("<(/?)([a-zA-Z0-9]+)([^>]*)>"));
  Inline out;
  QString buffer;
  int bold = 0;
  // Ends a span whenever the weight may change; the text gathered so far keeps the weight it was
  // read under. "Fast " followed by a bold "10 GB" gives two spans, and only the second is bold.
  const auto flush = [&] {
    if (buffer.isEmpty()) return;
    out.spans.append({buffer, bold >= 1});
    buffer.clear();
  };
  qsizetype pos = 0;
  QRegularExpressionMatchIterator it =
      tagRe.globalMatch(upToLastTag(inner), 0, QRegularExpression::NormalMatch, kNoCheck);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    buffer += decode(inner.mid(pos, m.capturedStart(0) - pos).toString());
    pos = m.capturedEnd(0);
    const bool closing = !m.capturedView(1).isEmpty();
    const QString name = m.captured(2).toLower();
    if (name == u"br") {
      buffer += u'\n';
    } else if (name == u"b" || name == u"strong") {
      flush();
      // Held at 0, or a stray closing tag would take it to -1 and the next opener only back to 0,
      // leaving bold text plain.
      bold = closing ? std::max(0, bold - 1) : bold + 1;
    } else if (!closing && (name == u"i" || name == u"span") && !out.icon) {
      if (const std::optional<QString> cls = classValue(m.capturedView(3))) {
        const QString v = cls->toLower();
        if (v.contains(u"fa-") || v.contains(u"fas ") || v.contains(u"si-") || v.contains(u"icon"))
          out.icon = plan_content::iconFor(v);
      }
    }
  }
  buffer += decode(inner.mid(pos).toString());
  flush();
  if (!out.spans.isEmpty()) {
    // Only the two outer ends are trimmed. Blanks between spans stay, or the words of neighbours
    // would join.
    out.spans.first().text = text::trimmedStart(out.spans.first().text);
    out.spans.last().text = text::trimmedEnd(out.spans.last().text);
    out.spans.removeIf([](const PlanSpan &s) { return s.text.isEmpty(); });
  }
  return out;
}

std::optional<PlanLine> toLine(QStringView attributes, QStringView inner) {
  Inline in = inlineOf(inner);
  PlanLine line{std::move(in.spans), in.icon, plan_content::isRedish(attributes)};
  if (text::trimmed(line.text()).isEmpty() && !line.icon) return std::nullopt;
  return line;
}

void addLoose(QList<PlanBlock> &items, QStringView text) {
  const QString plain = plainText(text);
  if (!plain.isEmpty()) items.append(PlanLine{{PlanSpan{plain, false}}, std::nullopt, false});
}

QList<PlanBlock> scan(const QString &t, int depth) {
  QList<PlanBlock> items;
  const QStringView view(t);
  const QStringView tags = upToLastTag(view);
  qsizetype p = 0;
  Found hr;
  bool hrNone = false;
  while (p < t.size()) {
    // p may have passed the last tag when plain text ends the description; an empty match then
    // stands for no further block.
    const QRegularExpressionMatch block = p <= tags.size()
                                              ? blockTagRe().match(tags, p, QRegularExpression::NormalMatch, kNoCheck)
                                              : QRegularExpressionMatch();
    if (!hrNone && (!hr || hr.start < p)) {
      hr = search(hrRe(), tags, p);
      hrNone = !hr;
    }
    // Whichever begins first is taken, so the items keep the order of the text. Words, a rule and
    // a paragraph come out as a line, a rule and a line.
    const bool useHr = !hrNone && (!block.hasMatch() || hr.start < block.capturedStart(0));
    if (!useHr && !block.hasMatch()) {
      addLoose(items, view.mid(p));
      break;
    }
    const qsizetype start = useHr ? hr.start : block.capturedStart(0);
    if (start > p) addLoose(items, view.mid(p, start - p));
    if (useHr) {
      items.append(PlanRule{});
      p = hr.end;
      continue;
    }
    const QString name = block.captured(1);
    const QStringView attributes = block.capturedView(2);
    const std::optional<Balanced> b = balanced(t, start, name);
    if (!b) {
      p = block.capturedEnd(0);
      continue;
    }
    if (isRule(attributes, b->inner)) {
      items.append(PlanRule{});
    } else if (depth < kPlanContentMaxNesting &&
               blockStartRe().match(b->inner, 0, QRegularExpression::NormalMatch, kNoCheck).hasMatch()) {
      // The blocks inside are added to the same flat list, so a wrapper leaves no trace. At the
      // nesting limit the recursion stops, and the block becomes one line with its inner tags
      // dropped.
      items.append(scan(b->inner, depth + 1));
    } else if (std::optional<PlanLine> line = toLine(attributes, b->inner)) {
      items.append(std::move(*line));
    }
    p = b->end;
  }
  return items;
}

// Gives the text of the first closed element whose class contains the word, up to the next closing
// tag of the same name; nested elements of that name are not counted. Nothing found gives an empty
// string.
QString classText(const QString &html, QStringView word) {
  static const QRegularExpression openRe(QStringLiteral(R"(<(\w+)([^>]*)>)"), kCi);
  const QStringView view(html);
  QHash<QString, qsizetype> noCloseFrom;  // a name without a closing tag at or after this position
  QRegularExpressionMatchIterator it =
      openRe.globalMatch(upToLastTag(view), 0, QRegularExpression::NormalMatch, kNoCheck);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    const std::optional<QString> cls = classValue(m.capturedView(2));
    if (!cls || !cls->contains(word, Qt::CaseInsensitive)) continue;
    const QString name = m.captured(1).toLower();
    const qsizetype from = m.capturedEnd(0);
    if (const auto known = noCloseFrom.constFind(name); known != noCloseFrom.cend() && *known <= from) continue;
    // Any element name can come here: its pattern is not kept.
    const QRegularExpression closeRe(
        QStringLiteral("</") + QRegularExpression::escape(name) + QStringLiteral(R"(\s*>)"), kCi);
    const Found close = search(closeRe, upToLastTag(view), from);
    if (!close) {
      noCloseFrom.insert(name, from);
      continue;
    }
    return plainText(view.mid(from, close.start - from));
  }
  return {};
}

QString tagText(const QString &html) {
  static const QRegularExpression openRe(QStringLiteral(R"(<text\b[^>]*>)"), kCi);
  static const QRegularExpression closeRe(QStringLiteral(R"(</text\s*>)"), kCi);
  const QStringView view = upToLastTag(html);
  const Found open = search(openRe, view, 0);
  if (!open) return {};
  const Found close = search(closeRe, view, open.end);
  if (!close) return {};
  return plainText(view.mid(open.end, close.start - open.end));
}

struct TakenHeader {
  PlanHeader header;
  QString rest;
  qsizetype before = 0;
};

std::optional<TakenHeader> takeHeader(const QString &t) {
  static const QRegularExpression divRe(QStringLiteral(R"(<div\b([^>]*)>)"), kCi);
  QRegularExpressionMatchIterator it = divRe.globalMatch(upToLastTag(t), 0, QRegularExpression::NormalMatch, kNoCheck);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    const std::optional<QString> cls = classValue(m.capturedView(1));
    if (!cls || !cls->contains(u"subscription-container", Qt::CaseInsensitive)) continue;
    const qsizetype at = m.capturedStart(0);
    const std::optional<Balanced> b = balanced(t, at, QStringLiteral("div"));
    if (!b) return std::nullopt;
    PlanHeader h{classText(b->inner, u"subscription-text"), tagText(b->inner), classText(b->inner, u"price-text"),
                 classText(b->inner, u"recommend-text")};
    // A container in which all four texts are empty is no header; it stays in place and is scanned
    // like other blocks.
    if (h.title.isEmpty() && h.tag.isEmpty() && h.price.isEmpty() && h.recommendation.isEmpty()) return std::nullopt;
    const QString before = t.left(at);
    // The header is cut out and its place kept as a count of blocks: two paragraphs before it give
    // 2, the index where parsePlanHtml inserts it.
    return TakenHeader{std::move(h), before + QStringView(t).mid(b->end), scan(before, 0).size()};
  }
  return std::nullopt;
}

// Drops a rule at the start, after another rule or at the end: rule, A, rule, rule, B, rule
// becomes A, rule, B.
QList<PlanBlock> tidy(const QList<PlanBlock> &items) {
  QList<PlanBlock> kept;
  for (const PlanBlock &b : items) {
    if (std::holds_alternative<PlanRule>(b) && (kept.isEmpty() || std::holds_alternative<PlanRule>(kept.last())))
      continue;
    kept.append(b);
  }
  while (!kept.isEmpty() && std::holds_alternative<PlanRule>(kept.last())) kept.removeLast();
  return kept;
}

// Cut at a character boundary, and valid UTF-16: a lone surrogate becomes U+FFFD.
QString bounded(const QString &text, qsizetype max = kPlanContentMaxChars) {
  QString t = text;
  if (t.size() > max) {
    qsizetype n = max;
    // A cut between the halves of a pair would leave half a character, so it moves back by one.
    if (t.at(n - 1).isHighSurrogate()) --n;
    t.truncate(n);
  }
  for (qsizetype i = 0; i < t.size(); ++i) {
    const QChar c = t.at(i);
    if (c.isHighSurrogate() && i + 1 < t.size() && t.at(i + 1).isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      t[i] = QChar(QChar::ReplacementCharacter);
    }
  }
  return t;
}

}  // namespace

QString PlanLine::text() const {
  QString s;
  for (const PlanSpan &span : spans) s += span.text;
  return s;
}

namespace plan_content {

QString decode(QString text) {
  static const std::pair<QStringView, QStringView> table[] = {
      {u"&nbsp;", u" "},     {u"&amp;", u"&"},         {u"&lt;", u"<"},         {u"&gt;", u">"},
      {u"&quot;", u"\""},    {u"&#39;", u"'"},         {u"&apos;", u"'"},       {u"&middot;", u"\u00B7"},
      {u"&yen;", u"\uFFE5"}, {u"&hellip;", u"\u2026"}, {u"&mdash;", u"\u2014"}, {u"&ndash;", u"\u2013"},
  };
  if (!text.contains(u'&')) return text;
  for (const auto &[entity, replacement] : table) text.replace(entity.toString(), replacement.toString());
  return text;
}

QString plainText(QStringView html) {
  QString noTags;
  noTags.reserve(html.size());
  qsizetype pos = 0;
  while (pos < html.size()) {
    const qsizetype lt = html.indexOf(u'<', pos);
    const qsizetype gt = lt < 0 ? -1 : html.indexOf(u'>', lt);
    // A bracket that is never closed is text, as in 5 < 6, and is kept.
    if (gt < 0) break;
    noTags += html.mid(pos, lt - pos);
    // A blank stands for each tag, or the words around a line break tag would join; extra ones are
    // reduced below.
    noTags += u' ';
    pos = gt + 1;
  }
  noTags += html.mid(pos);
  // Decoded after the tags are gone, so an escaped bracket shows as a character and is not taken
  // for a tag.
  const QString decoded = decode(std::move(noTags));

  // Runs of blanks and tabs become one blank; a run of white space holding a
  // line break becomes that one break.
  QString out;
  out.reserve(decoded.size());
  const auto isRegexSpace = [](QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v';
  };
  qsizetype i = 0;
  while (i < decoded.size()) {
    if (!isRegexSpace(decoded.at(i))) {
      out += decoded.at(i++);
      continue;
    }
    qsizetype j = i;
    bool newline = false;
    while (j < decoded.size() && isRegexSpace(decoded.at(j))) newline |= decoded.at(j++) == u'\n';
    // A blank, a line break and two blanks give one break; a blank, a tab and a blank give one
    // blank.
    if (newline) {
      out += u'\n';
    } else {
      for (qsizetype k = i; k < j;) {
        const QChar c = decoded.at(k);
        if (c == u' ' || c == u'\t') {
          out += u' ';
          while (k < j && (decoded.at(k) == u' ' || decoded.at(k) == u'\t')) ++k;
        } else {
          out += c;
          ++k;
        }
      }
    }
    i = j;
  }
  return out.trimmed();
}

bool isRedish(QStringView attributes) {
  static const QRegularExpression re(QStringLiteral(R"(color\s*:\s*([^;"']+))"), kCi);
  static const QRegularExpression hex(QStringLiteral("^#([0-9a-f]{6})$"));
  const QRegularExpressionMatch m = re.match(attributes);
  if (!m.hasMatch()) return false;
  const QString v = m.captured(1).trimmed().toLower();
  if (v == u"red" || v == u"crimson" || v == u"orangered") return true;
  const QRegularExpressionMatch h = hex.match(v);
  if (!h.hasMatch()) return false;
  const uint rgb = h.captured(1).toUInt(nullptr, 16);
  // Strong red with weak green and blue. #e53935 is 229, 57 and 53 against the limits 151, 109 and
  // 109 and passes; #ff9800 has a green of 152 and does not.
  return ((rgb >> 16) & 0xFF) >= 0x97 && ((rgb >> 8) & 0xFF) <= 0x6D && (rgb & 0xFF) <= 0x6D;
}

PlanIcon iconFor(const QString &classValue) {
  // Keeps fa-times out of the history icon: the s after time rejects it here, and it goes on to
  // the cancel icon.
  static const QRegularExpression timeNotS(QStringLiteral("time(?!s)"));
  const QString v = classValue.toLower();
  const auto any = [&v](std::initializer_list<QStringView> words) {
    return std::any_of(words.begin(), words.end(), [&v](QStringView w) { return v.contains(w); });
  };
  // The first list that matches wins, so the order is part of the result: a name with both dollar
  // and shield gives payments. Without a match the check mark is used.
  if (any({u"yen", u"dollar", u"money", u"coin"})) return PlanIcon::payments;
  if (any({u"network", u"wired", u"globe", u"earth"})) return PlanIcon::globe;
  if (any({u"bolt", u"flash", u"rocket"})) return PlanIcon::bolt;
  if (any({u"users", u"user-friends", u"people"})) return PlanIcon::devices;
  if (any({u"history", u"clock", u"calendar"}) || timeNotS.match(v).hasMatch()) return PlanIcon::history;
  if (any({u"tachometer", u"speed", u"gauge"})) return PlanIcon::speedometer;
  if (any({u"tv", u"film", u"video", u"play"})) return PlanIcon::television;
  if (any({u"shield", u"lock", u"secure"})) return PlanIcon::shield;
  if (any({u"times", u"ban", u"close", u"xmark"})) return PlanIcon::cancel;
  return PlanIcon::check;
}

}  // namespace plan_content

QList<PlanBlock> parsePlanHtml(const QString &html) {
  QString t = dropNoise(bounded(html, kPlanHtmlMaxChars));
  std::optional<TakenHeader> header = takeHeader(t);
  if (header) t = std::move(header->rest);
  // Removed before the scan, or text inside a drawing would become a line.
  t = removeDelimited(t, u"<svg", u"</svg>", true);
  QList<PlanBlock> items = scan(t, 0);
  // The count was taken before the drawings were removed, and the text on both sides of the header
  // is now joined, so there may be fewer items than counted; the smaller number keeps the index
  // valid.
  if (header) items.insert(std::min(header->before, items.size()), PlanBlock{std::move(header->header)});
  return tidy(items);
}

std::optional<QList<PlanFeature>> planFeatureList(const QString &trimmed) {
  if (!trimmed.startsWith(u'[')) return std::nullopt;
  // The last argument turns exceptions off; broken JSON comes back as discarded, and the text is
  // then read as markup.
  const Json list = Json::parse(trimmed.toStdString(), nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  QList<PlanFeature> rows;
  bool first = true;
  for (const Json &item : list) {
    if (!item.is_object()) continue;
    // The first object decides: without a feature key the list is something else. A later one
    // without it gives a row with empty text.
    if (first && !item.contains("feature")) return std::nullopt;
    first = false;
    const auto feature = item.find("feature");
    const auto support = item.find("support");
    // Only the JSON value true counts as supported; 1 or a quoted true does not.
    rows.append({feature == item.end() ? QString() : text::jsonText(*feature),
                 support != item.end() && support->is_boolean() && support->get<bool>()});
  }
  if (rows.isEmpty()) return std::nullopt;
  return rows;
}

namespace {

// A text of the description as a card shows it: without the direction
// controls that would reorder it, cut to `max`.
QString shown(const QString &text, qsizetype max) { return text::capped(text::withoutDirectionControls(text), max); }

// A line's spans cut to what a card lays out.
void capLine(PlanLine &line) {
  // With 10 characters left, spans of 6 and 4 fit: 6 leaves 4, and the second fills it exactly, so
  // it is the last and later spans are dropped. left thus stays at least 1.
  qsizetype left = kPlanContentMaxLineChars;
  for (qsizetype i = 0; i < line.spans.size(); ++i) {
    PlanSpan &span = line.spans[i];
    if (span.text.size() < left) {
      left -= span.text.size();
      continue;
    }
    span.text = text::capped(span.text, left);
    line.spans.resize(i + 1);
    return;
  }
}

void capHeader(PlanHeader &h) {
  for (QString *field : {&h.title, &h.tag, &h.price, &h.recommendation})
    *field = text::capped(*field, kPlanContentMaxLineChars);
}

}  // namespace

PlanContentModel parsePlanContent(const QString &content) {
  PlanContentModel m;
  // Markup and plain text lose their direction controls before they are read,
  // so no row, header or text is left empty or untrimmed by removing them;
  // JSON escapes can still spell them, so features are cleaned once more.
  const QString t = text::withoutDirectionControls(bounded(content)).trimmed();
  if (t.isEmpty()) return m;
  if (std::optional<QList<PlanFeature>> features = planFeatureList(t)) {
    m.form = PlanContentModel::Form::features;
    m.features = std::move(*features);
    if (m.features.size() > kPlanContentMaxRows) m.features.resize(kPlanContentMaxRows);
    for (PlanFeature &f : m.features) f.text = shown(f.text, kPlanContentMaxLineChars);
    return m;
  }
  m.blocks = parsePlanHtml(t);
  if (!m.blocks.isEmpty()) {
    m.form = PlanContentModel::Form::blocks;
    if (m.blocks.size() > kPlanContentMaxRows) {
      // The cut may leave a rule at the end. The loop stops before the list is empty, because tidy
      // never leaves a rule as the first item.
      m.blocks.resize(kPlanContentMaxRows);
      while (std::holds_alternative<PlanRule>(m.blocks.last())) m.blocks.removeLast();
    }
    for (PlanBlock &b : m.blocks) {
      if (auto *line = std::get_if<PlanLine>(&b)) capLine(*line);
      if (auto *header = std::get_if<PlanHeader>(&b)) capHeader(*header);
    }
    return m;
  }
  m.form = PlanContentModel::Form::plain;
  m.plain = text::capped(plainText(t), kPlanContentMaxPlainChars);
  return m;
}

namespace {
// Held during parsing too, so a second caller with the same text waits and then finds the model in
// the cache.
QMutex cacheLock;
QCache<QString, std::shared_ptr<const PlanContentModel>> &cache() {
  // A shop shows a handful of plans; the cost counts characters, so a few
  // huge descriptions cannot pin much memory.
  static QCache<QString, std::shared_ptr<const PlanContentModel>> c(4 * 1024 * 1024);
  return c;
}
}  // namespace

std::shared_ptr<const PlanContentModel> planContentModel(const QString &content) {
  QMutexLocker lock(&cacheLock);
  // The shared pointer is copied while the lock is held, so the model outlives a later eviction.
  if (auto *hit = cache().object(content)) return *hit;
  auto model = std::make_shared<const PlanContentModel>(parsePlanContent(content));
  // At least 1, since an empty text would cost nothing, and at most the length that is parsed.
  const qsizetype cost = std::max<qsizetype>(1, std::min(content.size(), kPlanContentMaxChars));
  auto shared = model;
  // The cache owns the new pointer and may delete it during the insertion if the cost is too high,
  // so the caller gets model and not the cached object.
  cache().insert(content, new std::shared_ptr<const PlanContentModel>(std::move(shared)), cost);
  return model;
}

void clearPlanContentCacheForTesting() {
  QMutexLocker lock(&cacheLock);
  cache().clear();
}

}  // namespace quillon
