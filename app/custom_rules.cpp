/*
 * Turns typed text into rule values of one fixed form, stores rule lists as JSON text, and writes
 * them out as kernel rule lines and DNS entries. Each kind has its own normalizing routine, which
 * gives either a value or an error. sanitize runs them over a list and drops invalid, repeated and
 * surplus rules, and decode ends with it, so loaded rules are already in that form. ruleLines and
 * directDnsRules both take their order from ordered and do not normalize, so they need sanitized
 * input.
 */
#include "custom_rules.h"

#include "link_uri.h"
#include "rules_r1.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace quillon {

namespace {

// The three tables are indexed by enum value, so their order must follow the enums. Kind and
// action names are also what toJson stores: with a name changed, saved rules using the old one
// would no longer load.
const char16_t *const kKindNames[] = {u"domain", u"keyword", u"ipCidr", u"domainFull", u"port", u"process"};
const char16_t *const kActionNames[] = {u"proxy", u"direct", u"reject"};
const char16_t *const kErrorNames[] = {
    u"empty",     u"tooLong", u"notAscii",   u"looksLikeIp",    u"badDomain",        u"badKeyword",       u"badIp",
    u"badPrefix", u"badPort", u"badProcess", u"wildcardInFull", u"looksLikeProcess", u"processTooLongMac"};

RuleNormalization ok(QString v) { return {std::move(v), std::nullopt}; }
RuleNormalization bad(RuleInputError e) { return {std::nullopt, e}; }

bool isLowerAlpha(QChar c) { return c.unicode() >= 'a' && c.unicode() <= 'z'; }
bool isDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

// Length of a leading "scheme://" (letters as allowed by upperToo), or 0.
qsizetype schemePrefix(QStringView s, bool upperToo) {
  auto alpha = [&](QChar c) { return isLowerAlpha(c) || (upperToo && c.unicode() >= 'A' && c.unicode() <= 'Z'); };
  if (s.isEmpty() || !alpha(s[0])) return 0;
  qsizetype i = 1;
  while (i < s.size() && (alpha(s[i]) || isDigit(s[i]) || s[i] == u'+' || s[i] == u'.' || s[i] == u'-')) ++i;
  return s.mid(i).startsWith(u"://") ? i + 3 : 0;
}

bool anyAbove126(QStringView s) {
  for (QChar c : s)
    if (c.unicode() > 126) return true;
  return false;
}

bool validLabel(QStringView l) {
  // One to 63 characters: a first, up to 61 in the middle and a last, with no hyphen at either
  // end. \z is used because $ would also accept a newline at the end.
  static const QRegularExpression re(QStringLiteral("^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?\\z"));
  return re.match(l).hasMatch();
}

RuleNormalization normalizeDomain(QStringView input) {
  QString s = text::lower(text::trimmed(input));
  if (s.isEmpty()) return bad(RuleInputError::empty);
  s.remove(0, schemePrefix(s, false));
  for (qsizetype i = 0; i < s.size(); ++i)
    if (s[i] == u'/' || s[i] == u'?' || s[i] == u'#') {
      s.truncate(i);
      break;
    }
  // The path is already gone, so an @ inside it cannot be taken for the end of a user name.
  const qsizetype at = s.lastIndexOf(u'@');
  if (at >= 0) s.remove(0, at + 1);
  const qsizetype colon = s.indexOf(u':');
  if (colon >= 0) {
    const QStringView port = QStringView(s).mid(colon + 1);
    // Only one to five digits after the first colon count as a port; its range is not checked. An
    // IPv6 text such as "2001:db8::1" fails this test and stays whole for the address check below.
    bool digits = !port.isEmpty() && port.size() <= 5;
    for (QChar c : port) digits = digits && isDigit(c);
    if (digits) s.truncate(colon);
  }
  while (s.startsWith(u"*.") || s.startsWith(u"+.")) s.remove(0, 2);
  qsizetype b = 0, e = s.size();
  while (b < e && s[b] == u'.') ++b;
  while (e > b && s[e - 1] == u'.') --e;
  s = s.mid(b, e - b);
  if (s.isEmpty()) return bad(RuleInputError::empty);
  if (s.size() > 253) return bad(RuleInputError::tooLong);
  if (anyAbove126(s)) return bad(RuleInputError::notAscii);
  QStringView bare = s;
  // Brackets are taken off only for the address test; s keeps them.
  if (bare.startsWith(u'[') && bare.endsWith(u']')) bare = bare.mid(1, bare.size() - 2);
  if (IpAddress::parse(bare)) return bad(RuleInputError::looksLikeIp);
  const auto labels = QStringView(s).split(u'.');
  if (labels.size() < 2) return bad(RuleInputError::badDomain);
  for (QStringView l : labels)
    if (!validLabel(l)) return bad(RuleInputError::badDomain);
  if (!std::any_of(labels.back().begin(), labels.back().end(), isLowerAlpha)) return bad(RuleInputError::looksLikeIp);
  return ok(s);
}

RuleNormalization normalizeDomainFull(QStringView input) {
  QString s = text::trimmed(input);
  s.remove(0, schemePrefix(s, true));
  if (s.startsWith(u'*') || s.startsWith(u"+.") || s.startsWith(u'.')) return bad(RuleInputError::wildcardInFull);
  return normalizeDomain(s);
}

RuleNormalization normalizeKeyword(QStringView input) {
  const QString s = text::lower(text::trimmed(input));
  if (s.isEmpty()) return bad(RuleInputError::empty);
  if (s.size() > 63) return bad(RuleInputError::tooLong);
  if (anyAbove126(s)) return bad(RuleInputError::notAscii);
  // A single character has its own error, apart from empty; valid keywords have 2 to 63
  // characters.
  if (s.size() < 2) return bad(RuleInputError::badKeyword);
  for (QChar c : s)
    if (!(isLowerAlpha(c) || isDigit(c) || c == u'.' || c == u'_' || c == u'-')) return bad(RuleInputError::badKeyword);
  return ok(s);
}

RuleNormalization normalizeCidr(QStringView input) {
  const QString s = text::trimmed(input);
  if (s.isEmpty()) return bad(RuleInputError::empty);
  QString addr = s;
  std::optional<qint64> prefix;
  const qsizetype slash = s.indexOf(u'/');
  if (slash >= 0) {
    addr = text::trimmed(QStringView(s).left(slash));
    prefix = text::parseDecimal(text::trimmed(QStringView(s).mid(slash + 1)));
    if (!prefix) return bad(RuleInputError::badPrefix);
  }
  if (addr.startsWith(u'[') && addr.endsWith(u']')) addr = addr.mid(1, addr.size() - 2);
  // A percent sign starts an IPv6 zone, as in "fe80::1%eth0", which a rule cannot carry.
  if (addr.contains(u'%')) return bad(RuleInputError::badIp);
  auto ip = IpAddress::parse(addr);
  if (!ip) return bad(RuleInputError::badIp);
  // An IPv4 address written inside IPv6 becomes plain IPv4. The first 96 bits are the fixed
  // wrapper, so /104 becomes /8, and a prefix below 96 would reach outside the IPv4 part.
  if (ip->isV4Mapped()) {
    ip = ip->mappedV4();
    if (prefix) {
      if (*prefix < 96) return bad(RuleInputError::badPrefix);
      *prefix -= 96;
    }
  }
  // Without a prefix the rule covers the single address. Zero is refused, including the zero left
  // from a mapped /96.
  const qint64 p = prefix.value_or(ip->bitLength());
  if (p < 1 || p > ip->bitLength()) return bad(RuleInputError::badPrefix);
  ip->clearAfter(int(p));
  return ok(ip->toString() + u'/' + QString::number(p));
}

// Both ends are included.
struct Range {
  int low;
  int high;
};

// Brings a port list to sorted, merged ranges. "443, 80-82,83" splits into three pieces, sorts to
// 80-82, 83, 443, joins the first two and gives "80-83/443".
RuleNormalization normalizePort(QStringView input) {
  QString s = text::trimmed(input);
  for (QChar &c : s) {
    // Full-width digits and slashes from East Asian keyboards become ASCII, the only digits the
    // piece pattern accepts.
    if (c.unicode() >= 0xFF10 && c.unicode() <= 0xFF19) c = QChar(u'0' + (c.unicode() - 0xFF10));
    else if (c.unicode() == 0xFF0F) c = u'/';
  }
  const QString ws = text::patternSpaceClass();
  static const QRegularExpression dashes(ws + u"*[-\u2013\u2014~\uFF5E\uFF0D\u2212]+" + ws + u'*');
  static const QRegularExpression splitter(u"[/,\uFF0C\u3001" + ws.mid(1, ws.size() - 2) + u"]+");
  // Must come before the split, which also cuts at white space: "80 - 90" would otherwise fall
  // into three pieces. The pattern takes the spaces around a dash with it.
  s.replace(dashes, QStringLiteral("-"));
  QStringList pieces = s.split(splitter, Qt::SkipEmptyParts);
  if (pieces.isEmpty()) return bad(RuleInputError::empty);
  // Counts the pieces as typed, before overlapping ones are merged.
  if (pieces.size() > 16) return bad(RuleInputError::tooLong);
  static const QRegularExpression pieceRe(QStringLiteral("^([0-9]{1,5})(?:-([0-9]{1,5}))?\\z"));
  std::vector<Range> ranges;
  for (const QString &p : pieces) {
    const auto m = pieceRe.match(p);
    if (!m.hasMatch()) return bad(RuleInputError::badPort);
    int a = m.capturedView(1).toInt();
    int b = m.hasCaptured(2) ? m.capturedView(2).toInt() : a;
    // A range typed backwards is turned round. Afterwards a is the smaller port, so checking a
    // from below and b from above covers both.
    if (a > b) std::swap(a, b);
    if (a < 1 || b > 65535) return bad(RuleInputError::badPort);
    ranges.push_back({a, b});
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range &x, const Range &y) { return x.low < y.low; });
  std::vector<Range> merged;
  for (const Range &r : ranges) {
    // With the ranges sorted by low end, only the last merged one can touch the next. The + 1
    // joins neighbours such as 80-82 and 83; max keeps 80-90 whole when 85-86 lies inside it.
    if (!merged.empty() && r.low <= merged.back().high + 1) merged.back().high = std::max(merged.back().high, r.high);
    else merged.push_back(r);
  }
  // A rule for all ports would match by port number no matter what, so it is refused.
  if (merged.size() == 1 && merged[0].low == 1 && merged[0].high == 65535) return bad(RuleInputError::badPort);
  QStringList out;
  for (const Range &r : merged)
    out.append(r.low == r.high ? QString::number(r.low) : QString::number(r.low) + u'-' + QString::number(r.high));
  return ok(out.join(u'/'));
}

RuleNormalization normalizeProcess(QStringView input) {
  QString s = text::trimmed(input);
  // Repeats, so "Foo.app .app" also ends as "Foo".
  while (s.size() >= 4 && text::asciiLower(QStringView(s).right(4)) == u".app") {
    s.chop(4);
    s = text::trimmedEnd(s);
  }
  if (s.isEmpty()) return bad(RuleInputError::empty);
  // ruleLines pastes the name into a bracketed, comma-separated line without escaping. Commas are
  // therefore refused and brackets must pair up: ")(" fails at once because the depth drops below
  // zero.
  int depth = 0;
  for (QChar c : s) {
    const char16_t u = c.unicode();
    if (u < 32 || u == 127 || QStringView(u",/\\:*?\"<>|").contains(c)) return bad(RuleInputError::badProcess);
    if (u == u'(') ++depth;
    if (u == u')' && --depth < 0) return bad(RuleInputError::badProcess);
  }
  if (depth != 0) return bad(RuleInputError::badProcess);
  if (s.size() > 128) return bad(RuleInputError::tooLong);
  return ok(s);
}

QString dupKey(RuleKind kind, const QString &value) {
  // Process names keep their case but are compared without it. The kind is part of the key, so the
  // same text may appear under two kinds.
  return ruleKindName(kind) + u'|' + (kind == RuleKind::process ? text::lower(value) : value);
}

int kindRank(RuleKind k) {
  switch (k) {
    case RuleKind::domainFull: return 0;
    case RuleKind::domain: return 1;
    case RuleKind::keyword: return 2;
    case RuleKind::ipCidr: return 3;
    case RuleKind::port: return 4;
    case RuleKind::process: return 5;
  }
  return 6;
}

qint64 cidrPrefix(const QString &v) {
  const qsizetype slash = v.indexOf(u'/');
  if (slash < 0) return 0;
  return text::parseDecimal(QStringView(v).mid(slash + 1)).value_or(0);
}

// Number of ports covered: "80-83/443" gives 4 + 1 = 5.
qint64 portSpan(const QString &v) {
  qint64 span = 0;
  for (QStringView piece : QStringView(v).split(u'/')) {
    const qsizetype dash = piece.indexOf(u'-');
    if (dash < 0) {
      span += 1;
      continue;
    }
    const qint64 lo = text::parseDecimal(piece.left(dash)).value_or(0);
    const qint64 hi = text::parseDecimal(piece.mid(dash + 1)).value_or(0);
    span += hi - lo + 1;
  }
  return span;
}

// Items of the "not a LAN target" clause, built once.
const QString &notLan() {
  static const QString v = []() -> QString {
    QStringList items;
    for (const QString &r : lanRanges()) items.append(u'(' + cidrRuleType(r) + u',' + r + u",no-resolve)");
    for (const QString &s : lanSuffixes()) items.append(u"(DOMAIN-SUFFIX," + s + u')');
    // The four brackets at the end close the item list, the OR, the NOT's list and the NOT itself.
    return u"(NOT,((OR,(" + items.join(u',') + u"))))";
  }();
  return v;
}

QString kernelType(const CustomRule &r) {
  switch (r.kind) {
    case RuleKind::domain: return QStringLiteral("DOMAIN-SUFFIX");
    case RuleKind::keyword: return QStringLiteral("DOMAIN-KEYWORD");
    case RuleKind::ipCidr: return cidrRuleType(r.v);
    case RuleKind::domainFull: return QStringLiteral("DOMAIN");
    case RuleKind::port: return QStringLiteral("DST-PORT");
    case RuleKind::process: return QStringLiteral("PROCESS-NAME");
  }
  return QString();
}

bool isLocalName(const QString &v) {
  for (const QString &n : localNames())
    if (v == n || v.endsWith(u'.' + n)) return true;
  return false;
}

std::optional<Json> parseArray(QStringView stored) {
  if (stored.isEmpty()) return std::nullopt;
  // Exceptions are turned off, so malformed text gives a discarded value. Callers see it as no
  // rules, just like text that is not an array.
  Json j = Json::parse(stored.toUtf8().toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  return j;
}

}  // namespace

QString ruleKindName(RuleKind k) { return QString::fromUtf16(kKindNames[int(k)]); }
QString ruleActionName(RuleAction a) { return QString::fromUtf16(kActionNames[int(a)]); }
QString ruleInputErrorName(RuleInputError e) { return QString::fromUtf16(kErrorNames[int(e)]); }

std::optional<RuleKind> ruleKindFromName(QStringView name) {
  // The bound must equal the number of entries in kKindNames; the action lookup below has the same
  // tie to its table.
  for (int i = 0; i < 6; ++i)
    if (name == QStringView(kKindNames[i])) return RuleKind(i);
  return std::nullopt;
}

std::optional<RuleAction> ruleActionFromName(QStringView name) {
  for (int i = 0; i < 3; ++i)
    if (name == QStringView(kActionNames[i])) return RuleAction(i);
  return std::nullopt;
}

QString ruleActionKernelText(RuleAction a) {
  switch (a) {
    case RuleAction::proxy: return QStringLiteral("proxy");
    case RuleAction::direct: return QStringLiteral("DIRECT");
    case RuleAction::reject: return QStringLiteral("REJECT");
  }
  return QString();
}

Json CustomRule::toJson() const {
  Json o = Json::object();
  o["k"] = text::toStd(ruleKindName(kind));
  o["v"] = text::toStd(v);
  o["a"] = text::toStd(ruleActionName(action));
  return o;
}

// Checks shape and names only. The value is taken as stored, and decode leaves its checking to
// sanitize.
std::optional<CustomRule> CustomRule::fromJson(const Json &j) {
  if (!j.is_object()) return std::nullopt;
  const auto k = j.find("k"), v = j.find("v"), a = j.find("a");
  if (k == j.end() || v == j.end() || a == j.end() || !k->is_string() || !v->is_string() || !a->is_string())
    return std::nullopt;
  const auto kind = ruleKindFromName(text::fromStd(k->get<std::string>()));
  const auto action = ruleActionFromName(text::fromStd(a->get<std::string>()));
  if (!kind || !action) return std::nullopt;
  return CustomRule{*kind, text::fromStd(v->get<std::string>()), *action};
}

QString CustomRule::toString() const { return ruleKindName(kind) + u':' + v + u"\u2192" + ruleActionName(action); }

RuleNormalization CustomRules::normalize(RuleKind kind, QStringView input) {
  switch (kind) {
    case RuleKind::domain: return normalizeDomain(input);
    case RuleKind::keyword: return normalizeKeyword(input);
    case RuleKind::ipCidr: return normalizeCidr(input);
    case RuleKind::domainFull: return normalizeDomainFull(input);
    case RuleKind::port: return normalizePort(input);
    case RuleKind::process: return normalizeProcess(input);
  }
  return bad(RuleInputError::empty);
}

QList<CustomRule> CustomRules::sanitize(const QList<CustomRule> &rules) {
  QList<CustomRule> out;
  QSet<QString> seen;
  for (const CustomRule &r : rules) {
    if (out.size() >= kMaxRules) break;
    const auto n = normalize(r.kind, r.v);
    if (!n.value) continue;
    // Compared after normalizing, so two spellings of one value count as one. The action is not in
    // the key: the first rule wins even if a later one says something else.
    const QString key = dupKey(r.kind, *n.value);
    if (seen.contains(key)) continue;
    seen.insert(key);
    out.append(CustomRule{r.kind, *n.value, r.action});
  }
  return out;
}

QList<CustomRule> CustomRules::decode(QStringView stored) {
  const auto arr = parseArray(stored);
  if (!arr) return {};
  QList<CustomRule> rules;
  for (const Json &e : *arr)
    if (auto r = CustomRule::fromJson(e)) rules.append(*r);
  return sanitize(rules);
}

// Collects entries of the right shape whose kind or action name is not known here, so that encode
// can write them back instead of losing them. A known kind with an invalid value is not among
// them; sanitize drops it.
std::vector<Json> CustomRules::unknownEntries(QStringView stored) {
  std::vector<Json> out;
  const auto arr = parseArray(stored);
  if (!arr) return out;
  for (const Json &e : *arr) {
    if (int(out.size()) >= kMaxUnknown) break;
    if (!e.is_object()) continue;
    const auto k = e.find("k"), v = e.find("v"), a = e.find("a");
    if (k == e.end() || v == e.end() || a == e.end() || !k->is_string() || !v->is_string() || !a->is_string()) continue;
    // Copying and printing walk the entry recursively: one nested beyond any
    // real rule's shape is dropped rather than carried into every save.
    if (text::nestedDeeperThan(e, kMaxUnknownDepth)) continue;
    if (!CustomRule::fromJson(e)) out.push_back(e);
  }
  return out;
}

QString CustomRules::encode(const QList<CustomRule> &rules, const std::vector<Json> &unknown) {
  Json arr = Json::array();
  for (const CustomRule &r : rules) arr.push_back(r.toJson());
  // Unknown entries go behind the rules, so their former place among them is not kept.
  for (const Json &u : unknown) arr.push_back(u);
  return text::fromStd(text::dumpCompact(arr));
}

// Expects a value already normalized; apart from the case of process names it compares the text as
// it is.
bool CustomRules::isDuplicate(const QList<CustomRule> &rules, RuleKind kind, QStringView value) {
  const QString v = kind == RuleKind::process ? text::lower(value) : value.toString();
  for (const CustomRule &r : rules) {
    if (r.kind != kind) continue;
    if ((kind == RuleKind::process ? text::lower(r.v) : r.v) == v) return true;
  }
  return false;
}

// Warns about values that normalize accepts but that look mistaken: "steam.exe" is a well-formed
// domain, yet more likely a program.
std::optional<RuleInputError> CustomRules::editorCheck(RuleKind kind, QStringView value) {
  switch (kind) {
    case RuleKind::domain:
    case RuleKind::domainFull:
    case RuleKind::keyword:
      if (value.size() >= 4 && text::asciiLower(value.right(4)) == u".exe") return RuleInputError::looksLikeProcess;
      return std::nullopt;
    case RuleKind::process:
      // Counts UTF-8 bytes, not characters: eleven characters of three bytes each make 33 and are
      // over the limit.
      if (value.toUtf8().size() > 31) return RuleInputError::processTooLongMac;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Sorts by kind, then the narrower rule first, so that a broad rule does not come before its own
// exception.
QList<CustomRule> CustomRules::ordered(const QList<CustomRule> &rules) {
  struct Keyed {
    int rank;
    qint64 second;  // smaller first
    qsizetype pos;
  };
  std::vector<Keyed> keys;
  keys.reserve(rules.size());
  for (qsizetype i = 0; i < rules.size(); ++i) {
    const CustomRule &r = rules[i];
    qint64 second = 0;
    switch (r.kind) {
      // Negated so that the longer prefix sorts first: /24 gives -24 and comes before /8 with -8.
      case RuleKind::ipCidr: second = -cidrPrefix(r.v); break;
      case RuleKind::port: second = portSpan(r.v); break;
      case RuleKind::process: second = 0; break;
      // A longer name comes first: "a.example.com" gives -13 and precedes "example.com" with -11.
      default: second = -qint64(r.v.size()); break;
    }
    keys.push_back({kindRank(r.kind), second, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Keyed &a, const Keyed &b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.second != b.second) return a.second < b.second;
    // The position settles ties, so equal rules keep the user's order although std::sort is not
    // stable.
    return a.pos < b.pos;
  });
  QList<CustomRule> out;
  out.reserve(rules.size());
  for (const Keyed &k : keys) out.append(rules[k.pos]);
  return out;
}

QStringList CustomRules::ruleLines(const QList<CustomRule> &rules) {
  QStringList out;
  for (const CustomRule &r : ordered(rules)) {
    const QString t = kernelType(r);
    const QString a = ruleActionKernelText(r.action);
    switch (r.kind) {
      case RuleKind::domain:
      case RuleKind::domainFull: out.append(t + u',' + r.v + u',' + a); break;
      case RuleKind::ipCidr: out.append(t + u',' + r.v + u',' + a + u",no-resolve"); break;
      case RuleKind::keyword:
        // A keyword may consist of digits and dots, so "19" would also hit the text of an address.
        // The first NOT leaves out targets made only of digits and dots or containing a colon; the
        // second leaves out the local network.
        out.append(u"AND,((" + t + u',' + r.v +
                   u"),"
                   u"(NOT,((OR,((DOMAIN-REGEX,^[0-9.]+$),(DOMAIN-REGEX,:)))))," +
                   notLan() + u")," + a);
        break;
      case RuleKind::port:
      // A port or process says nothing about the target, so the LAN is excluded here too;
      // otherwise such a rule would catch local traffic as well.
      case RuleKind::process: out.append(u"AND,((" + t + u',' + r.v + u")," + notLan() + u")," + a); break;
    }
  }
  return out;
}

// Lists the names that direct rules cover, grouped by how they match. Address, port and process
// rules hold no name to look up and are passed over, as are exact and suffix rules for local
// names.
Json CustomRules::directDnsRules(const QList<CustomRule> &rules) {
  Json full = Json::array(), suffix = Json::array(), keyword = Json::array();
  for (const CustomRule &r : ordered(rules)) {
    if (r.action != RuleAction::direct) continue;
    if (r.kind == RuleKind::domainFull && !isLocalName(r.v)) full.push_back(text::toStd(r.v));
    else if (r.kind == RuleKind::domain && !isLocalName(r.v)) suffix.push_back(text::toStd(r.v));
    else if (r.kind == RuleKind::keyword) keyword.push_back(text::toStd(r.v));
  }
  Json out = Json::array();
  auto add = [&](const char *key, Json &list) {
    // An empty group is left out, so no entry appears without names to match.
    if (list.empty()) return;
    Json o = Json::object();
    o[key] = std::move(list);
    o["server"] = "cn";
    out.push_back(std::move(o));
  };
  add("domain_full", full);
  add("domain_suffix", suffix);
  add("domain_keyword", keyword);
  return out;
}

// Sorting the lines gives the same text for the same rules in another order. Order still matters
// before that, where sanitize keeps the first of several duplicates and stops at the limit.
QString CustomRules::fingerprint(const QList<CustomRule> &rules) {
  QStringList lines;
  for (const CustomRule &r : sanitize(rules))
    lines.append(ruleKindName(r.kind) + u'|' + r.v + u'|' + ruleActionName(r.action));
  text::sortCodeUnits(lines);
  return lines.join(u'\n');
}

}  // namespace quillon
