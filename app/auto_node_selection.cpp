/*
 * Tells servers from provider notices by name, then picks one server by region first and delay
 * second. autoPickable flags the entries worth picking from their markers, region codes and
 * connection keys; the picking function keeps the fastest measured entry per region slot and
 * returns the best-ranked one. Codes, keys, tags and flags are matched to nodes by position, so
 * they must keep the order of the node list.
 */
#include "auto_node_selection.h"

#include "kernel_config.h"
#include "model_text.h"
#include "node_regions.h"
#include "region_table.h"
#include "subscription.h"

#include <QRegularExpression>
#include <QSet>

namespace quillon {

namespace {

// A hit here makes the entry a notice even when its name carries a region.
const char16_t *const kStrongMarkers[] = {u"剩余流量",     u"流量剩余",     u"已用流量", u"套餐到期",
                                          u"距离下次重置", u"过期时间",     u"到期时间", u"剩餘流量",
                                          u"流量剩餘",     u"距離下次重置", u"過期時間", u"到期時間"};

// These count only for names without a region of their own. Letters must be lower case and colons
// full-width, because normInfo rewrites names that way: "Used:3" is searched as "used：3".
const char16_t *const kWeakMarkers[] = {
    u"流量：",       u"剩余：",      u"剩餘：",     u"已用",     u"已使用",       u"使用量",         u"总流量",
    u"總流量",       u"可用流量",    u"剩余天数",   u"剩餘天數", u"剩余时间",     u"剩餘時間",       u"套餐",
    u"到期",         u"过期",        u"過期",       u"有效期",   u"有效日期",     u"长期有效",       u"長期有效",
    u"重置",         u"重設",        u"官网",       u"官網",     u"官方",         u"网址",           u"網址",
    u"网站",         u"網站",        u"域名",       u"網域",     u"地址：",       u"永久地址",       u"备用地址",
    u"備用地址",     u"最新地址",    u"发布地址",   u"發布地址", u"备用网址",     u"備用網址",       u"发布页",
    u"發布頁",       u"發佈",        u"防失联",     u"防失聯",   u"公告",         u"通知",           u"客服",
    u"联系",         u"聯繫",        u"聯絡",       u"tg群",     u"qq群",         u"电报",           u"電報",
    u"交流群",       u"加入群",      u"频道",       u"頻道",     u"t.me/",        u"telegram",       u"续费",
    u"續費",         u"订阅",        u"訂閱",       u"请勿",     u"請勿",         u"勿连",           u"勿連",
    u"traffic",      u"expir",       u"remaining",  u"reset",    u"website",      u"used：",         u"data left",
    u"days left",    u"valid until", u"valid till", u"total：",  u"balance",      u"usage",          u"quota",
    u"subscription", u"renew",       u"notice",     u"official", u"announcement", u"do not connect", u"contact us",
    u"join us",      u"follow us"};

// Position is rank, best first. preferredFastestNode repeats the length 5 for its slots and its
// loop, so they change together.
const char16_t *const kPreferred[] = {u"HK", u"TW", u"JP", u"SG", u"US"};

template <std::size_t N>
QStringList listOf(const char16_t *const (&list)[N]) {
  QStringList out;
  for (const char16_t *m : list) out.append(QString::fromUtf16(m));
  return out;
}

const QStringList &strongMarkers() {
  static const QStringList v = listOf(kStrongMarkers);
  return v;
}

const QStringList &weakMarkers() {
  static const QStringList v = listOf(kWeakMarkers);
  return v;
}

bool containsAny(const QString &s, const QStringList &markers) {
  for (const QString &m : markers)
    if (s.contains(m)) return true;
  return false;
}

QString normInfo(QStringView name) {
  const QString ws = text::patternSpaceClass();
  static const QRegularExpression colon(ws + u"*[:\uFF1A]" + ws + u'*');
  QString s = text::lower(name);
  if (s.contains(u':') || s.contains(u'\uFF1A')) s.replace(colon, QStringLiteral("\uFF1A"));
  return s;
}

bool weakInfo(const QString &norm) {
  if (containsAny(norm, weakMarkers())) return true;
  const QString ws = text::patternSpaceClass();
  // Finds amounts such as "12.5gb"; the lookahead rejects "100mbps", where a letter follows the b.
  // The name must already be lower case.
  static const QRegularExpression amount(u"[0-9]+(?:\\.[0-9]+)?" + ws + u"*[gmt]i?b(?![a-z])");
  return amount.match(norm).hasMatch();
}

QStringList connKeysOf(const QList<ProxyNode> &nodes) {
  QStringList keys;
  keys.reserve(nodes.size());
  for (const ProxyNode &n : nodes) keys.append(Subscription::connKeyOf(n.link));
  return keys;
}

}  // namespace

bool looksLikeInfoNode(QStringView name) {
  const QString norm = normInfo(name);
  if (containsAny(norm, strongMarkers())) return true;
  if (!regionCodeOf(name).isEmpty()) return false;
  return weakInfo(norm);
}

QList<bool> autoPickable(const QList<ProxyNode> &nodes, const QStringList &listCodes, const QStringList &keys) {
  const qsizetype n = nodes.size();
  std::vector<bool> own(n), info(n), marked(n);
  QSet<QString> realKeys, cleanKeys;
  // A first pass over the whole list is needed because a duplicate may stand before the entry it
  // repeats. realKeys holds the connections of entries that name a region and are no notice;
  // cleanKeys is stricter and takes only names without a marker.
  for (qsizetype i = 0; i < n; ++i) {
    const QString &name = nodes[i].name;
    const QString norm = normInfo(name);
    const bool strong = containsAny(norm, strongMarkers());
    const bool weak = !strong && weakInfo(norm);
    own[i] = !regionCodeOf(name).isEmpty();
    info[i] = strong || (!own[i] && weak);
    marked[i] = strong || weak;
    if (own[i] && !info[i]) realKeys.insert(keys[i]);
    if (own[i] && !marked[i]) cleanKeys.insert(keys[i]);
  }
  QList<bool> out;
  out.reserve(n);
  for (qsizetype i = 0; i < n; ++i) {
    // The region came from the list rather than the name, and an entry that names its region has
    // the same connection.
    const bool borrowedDup = !listCodes[i].isEmpty() && !own[i] && realKeys.contains(keys[i]);
    // Of two entries with one key, both naming a region, the one with a weak marker loses to the
    // unmarked one. Without an unmarked twin it stays pickable.
    const bool markedDup = marked[i] && cleanKeys.contains(keys[i]);
    out.append(!info[i] && !borrowedDup && !markedDup);
  }
  return out;
}

QList<bool> autoPickEligible(const QList<ProxyNode> &nodes, const std::function<bool(int)> &test) {
  const QList<bool> pickable = autoPickable(nodes, nodeRegionCodes(nodes), connKeysOf(nodes));
  QList<bool> out;
  out.reserve(nodes.size());
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    // Called before the flag is looked at; testing pickable[i] first in one && would skip the call
    // for entries already ruled out.
    const bool passes = test(int(i));
    out.append(passes && pickable[i]);
  }
  return out;
}

std::optional<NodePick> preferredFastestNode(const QList<ProxyNode> &nodes, const QHash<QString, int> &delays) {
  const QStringList codes = nodeRegionCodes(nodes);
  return preferredFastestNode(codes, KernelConfig::tagsFor(nodes), autoPickable(nodes, codes, connKeysOf(nodes)),
                              delays);
}

std::optional<NodePick> preferredFastestNode(const QStringList &codes, const QStringList &tags,
                                             const QList<bool> &pickable, const QHash<QString, int> &delays) {
  // Rank beats delay: HK at 200 ms wins over JP at 30 ms. Entries without a code land in other,
  // ahead of mainland.
  std::optional<NodePick> best[5], other, mainland;
  auto offer = [](std::optional<NodePick> &slot, NodePick c) {
    // Strictly less, so of equal delays the earlier entry stays.
    if (!slot || c.delayMs < slot->delayMs) slot = c;
  };
  for (qsizetype i = 0; i < pickable.size(); ++i) {
    if (!pickable[i]) continue;
    const int delay = delays.value(tags[i], 0);
    if (delay <= 0) continue;
    const NodePick c{delay, int(i)};
    const QString &code = codes[i];
    int pref = -1;
    for (int p = 0; p < 5; ++p)
      if (code == QStringView(kPreferred[p])) pref = p;
    if (pref >= 0) offer(best[pref], c);
    else if (code == u"CN") offer(mainland, c);
    else offer(other, c);
  }
  for (const auto &b : best)
    if (b) return b;
  if (other) return other;
  return mainland;
}

}  // namespace quillon
