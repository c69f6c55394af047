#include "net/mieru_link.h"

#include "link_uri.h"

#include <QRegularExpression>

#include <algorithm>

namespace quillon {

namespace {

// The URI host with an encoded IPv6 zone ("%25") turned into its plain form.
std::optional<QString> hostRule(const LinkUri &u) {
  // For "fe80::1%25eth0" the marker is at 7 and the zone starts at 10, giving "fe80::1%eth0". A
  // host without a colon is no IPv6 address and is returned unchanged.
  const QString &h = u.host;
  const qsizetype z = h.indexOf(u"%25");
  if (!h.contains(u':') || z < 0) return h;
  auto zone = text::percentDecode(QStringView(h).mid(z + 3), false);
  if (!zone) return std::nullopt;
  return h.left(z) + u'%' + *zone;
}

bool hasBadPercent(QStringView s) {
  auto hex = [](QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
  };
  // Each "%" needs two hex digits after it inside the text, so "%4" at the end and "%zz" are both
  // bad.
  for (qsizetype i = 0; i < s.size(); ++i)
    if (s[i] == u'%' && (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2]))) return true;
  return false;
}

// Both ends are inclusive; a single port has low equal to high.
struct PortRange {
  qint64 low = 0;
  qint64 high = 0;
};

// "p" or "low-high" with both ends 1..65535 and low <= high.
std::optional<PortRange> readPortValue(const QString &v) {
  // \z matches only at the very end, where $ would also accept a trailing newline.
  static const QRegularExpression re(QStringLiteral("^([0-9]+)(?:-([0-9]+))?\\z"));
  const auto m = re.match(v);
  if (!m.hasMatch()) return std::nullopt;
  auto lo = text::parseDecimal(m.capturedView(1));
  auto hi = m.hasCaptured(2) ? text::parseDecimal(m.capturedView(2)) : lo;
  if (!lo || !hi) return std::nullopt;
  // The pattern checks only the shape, so "0", "70000" and "500-400" are refused here.
  if (*lo < 1 || *lo > 65535 || *hi < 1 || *hi > 65535 || *lo > *hi) return std::nullopt;
  return PortRange{*lo, *hi};
}

qsizetype utf8Size(const QString &s) { return s.toUtf8().size(); }

}  // namespace

bool MieruLink::isMieru(QStringView link) { return text::trimmedStart(link).left(9).toLower() == u"mierus://"; }

std::optional<Json> MieruLink::toOutbound(QStringView link, const QString &tag) {
  auto o = toOutboundFields(link, tag);
  if (!o) return std::nullopt;
  return o->toJson();
}

std::optional<OutboundFields> MieruLink::toOutboundFields(QStringView rawLink, const QString &tag,
                                                          QStringList *unused) {
  const QString link = text::trimmed(rawLink);
  // Covers the whole link, fragment included, whereas nameOf puts up with a broken escape in the
  // fragment.
  if (hasBadPercent(link)) return std::nullopt;
  const auto u = LinkUri::parse(link);
  if (!u) return std::nullopt;
  if (u->scheme.toLower() != u"mierus") return std::nullopt;
  if (u->query.contains(u';')) return std::nullopt;
  const auto host = hostRule(*u);
  if (!host || host->isEmpty()) return std::nullopt;
  // Ports come from the "port" query values, so one written after the host is refused.
  if (u->hasPort) return std::nullopt;
  // The split comes before decoding, so a user name can hold a colon only in encoded form, while
  // the password may hold plain ones. The test below catches a missing colon (-1) and an empty
  // user name (0) alike.
  const qsizetype colon = u->userInfo.indexOf(u':');
  if (colon < 1) return std::nullopt;
  const auto user = text::percentDecode(QStringView(u->userInfo).left(colon), false);
  const auto pass = text::percentDecode(QStringView(u->userInfo).mid(colon + 1), false);
  if (!user || !pass || user->isEmpty() || pass->isEmpty()) return std::nullopt;
  // The limit counts UTF-8 bytes after decoding, not characters: 22 Chinese characters of 3 bytes
  // each make 66 and are refused.
  if (utf8Size(*user) > 64 || utf8Size(*pass) > 64) return std::nullopt;
  const auto q = QueryParams::parse(u->query);
  if (!q) return std::nullopt;

  const QStringList allPorts = q->all(u"port");
  if (allPorts.isEmpty()) return std::nullopt;
  for (const QString &p : allPorts)
    if (!readPortValue(p)) return std::nullopt;

  // The i-th protocol value is the protocol of the i-th port value. Links
  // that mix both (as mieru's own examples do) keep their TCP bindings.
  const QStringList protocols = q->all(u"protocol");
  // Ports and protocols are paired by position, so two ports with one protocol are refused. Equal
  // sizes also mean that protocols.first() below has an element.
  if (protocols.size() != allPorts.size()) return std::nullopt;
  bool tcp = false, udp = false;
  for (const QString &p : protocols) {
    const QString v = text::upper(text::trimmed(p));
    if (v == u"TCP") tcp = true;
    else if (v == u"UDP") udp = true;
    else return std::nullopt;
  }
  const QString transport = tcp && udp ? QStringLiteral("TCP") : text::upper(text::trimmed(protocols.first()));
  // Ports 1000 and 2000 with TCP and UDP leave "1000" in `ports` and "2000/UDP" in
  // `otherProtocol`. The chosen transport occurs in the list at least once, so `ports` is not
  // empty afterwards.
  QStringList ports, otherProtocol;
  for (qsizetype i = 0; i < allPorts.size(); ++i) {
    const QString p = text::upper(text::trimmed(protocols[i]));
    if (p == transport) ports.append(allPorts[i]);
    else otherProtocol.append(allPorts[i] + u'/' + p);
  }

  // Of a repeated parameter only the first value counts. An absent one and an empty one look the
  // same to the checks below, and both leave their field out.
  auto first = [&](QStringView name) {
    const QStringList all = q->all(name);
    return all.isEmpty() ? QString() : all.first();
  };
  const QString multiplexing = first(u"multiplexing");
  if (!multiplexing.isEmpty()) {
    static const QStringList ok = {QStringLiteral("MULTIPLEXING_DEFAULT"), QStringLiteral("MULTIPLEXING_OFF"),
                                   QStringLiteral("MULTIPLEXING_LOW"), QStringLiteral("MULTIPLEXING_MIDDLE"),
                                   QStringLiteral("MULTIPLEXING_HIGH")};
    if (!ok.contains(multiplexing)) return std::nullopt;
  }
  const QString handshake = first(u"handshake-mode");
  if (!handshake.isEmpty()) {
    static const QStringList ok = {QStringLiteral("HANDSHAKE_DEFAULT"), QStringLiteral("HANDSHAKE_STANDARD"),
                                   QStringLiteral("HANDSHAKE_NO_WAIT")};
    if (!ok.contains(handshake)) return std::nullopt;
  }
  const QString pattern = first(u"traffic-pattern");
  // Decoded only to prove that it is valid, non-empty base64; the text itself is what goes into
  // the outbound.
  if (!pattern.isEmpty()) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9+/]+={0,2}\\z"));
    if (pattern.size() % 4 != 0 || !re.match(pattern).hasMatch()) return std::nullopt;
    const auto bytes = text::base64Decode(pattern);
    if (!bytes || bytes->isEmpty()) return std::nullopt;
  }
  const QString mtuText = first(u"mtu");
  qint64 mtu = 0;
  if (!mtuText.isEmpty()) {
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+\\z"));
    if (!re.match(mtuText).hasMatch()) return std::nullopt;
    const auto v = text::parseDecimal(mtuText);
    // The pattern lets a sign through, but only 0 and 1280 to 1500 pass here. 0 means the same as
    // no value, and the field is then omitted.
    if (!v || !(*v == 0 || (*v >= 1280 && *v <= 1500))) return std::nullopt;
    mtu = *v;
  }

  OutboundFields out;
  out.add("type", QStringLiteral("mieru"));
  out.add("name", tag);
  out.add("server", *host);
  out.add("username", *user);
  out.add("password", *pass);
  out.add("transport", transport);
  // Can be dereferenced unchecked because every port value was read successfully above.
  const auto single = readPortValue(ports.first());
  // One plain "443" becomes the number in "port"; "443-443", a real range or several values go as
  // text into "mieru_ports".
  if (ports.size() == 1 && single->low == single->high && !ports.first().contains(u'-')) out.add("port", single->low);
  else out.add("mieru_ports", ports);
  if (!multiplexing.isEmpty()) out.add("multiplexing", multiplexing);
  if (!handshake.isEmpty()) out.add("handshake_mode", handshake);
  if (!pattern.isEmpty()) out.add("traffic_pattern", pattern);
  if (mtu != 0) out.add("mtu", mtu);
  // Appended to what the caller's list already holds, and only on success: a refused link leaves
  // the list untouched.
  if (unused) *unused += otherProtocol;
  return out;
}

// The name is dropped, so links that differ only in it share a key. A link that toOutbound refuses
// is compared by its own text instead.
QString MieruLink::connKeyOf(QStringView link) {
  auto out = toOutbound(link, QString());
  if (!out) return fragmentlessSortedQuery(link);
  out->erase("name");
  if (out->contains("mieru_ports")) {
    std::vector<PortRange> ranges;
    for (const auto &v : (*out)["mieru_ports"])
      if (auto r = readPortValue(text::jsonText(v))) ranges.push_back(*r);
    out->erase("mieru_ports");
    // Sorted by lower end, so the merge below needs to compare each range only with the last one
    // merged.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const PortRange &a, const PortRange &b) { return a.low < b.low; });
    std::vector<PortRange> merged;
    for (const PortRange &r : ranges) {
      // The + 1 joins neighbours as well as overlaps: 1000-1005 and 1006 become 1000-1006. The max
      // keeps the wider end when a range lies inside the last one, as 1002-1003 does in 1000-1010.
      if (!merged.empty() && r.low <= merged.back().high + 1) merged.back().high = std::max(merged.back().high, r.high);
      else merged.push_back(r);
    }
    Json list = Json::array();
    for (const PortRange &r : merged)
      list.push_back(r.low == r.high ? std::to_string(r.low) : std::to_string(r.low) + "-" + std::to_string(r.high));
    (*out)["ports"] = std::move(list);
  }
  return u"mierus:" + text::fromStd(text::dumpCompact(text::canonical(*out)));
}

std::optional<QString> MieruLink::nameOf(QStringView rawLink) {
  const QString link = text::trimmed(rawLink);
  const qsizetype hash = link.indexOf(u'#');
  // A non-empty fragment wins over the "profile" parameter; a bare "#" at the end falls through to
  // it.
  if (hash >= 0 && hash + 1 < link.size()) {
    const QStringView frag = QStringView(link).mid(hash + 1);
    // A broken escape leaves the fragment as it is.
    if (hasBadPercent(frag)) return frag.toString();
    if (auto d = text::percentDecode(frag, false)) return *d;
    return frag.toString();
  }
  const auto u = LinkUri::parse(link);
  if (!u) return std::nullopt;
  const auto q = QueryParams::parse(u->query);
  if (!q) return std::nullopt;
  const QStringList profiles = q->all(u"profile");
  if (!profiles.isEmpty() && !profiles.first().isEmpty()) return profiles.first();
  return std::nullopt;
}

// Empty both when the link does not parse and when its zone cannot be decoded.
QString MieruLink::hostOf(QStringView link) {
  const auto u = LinkUri::parse(text::trimmed(link));
  if (!u) return QString();
  return hostRule(*u).value_or(QString());
}

QString MieruLink::serverOf(QStringView link) {
  const auto u = LinkUri::parse(text::trimmed(link));
  if (!u) return QStringLiteral("?");
  const QString host = hostRule(*u).value_or(QString());
  const auto q = QueryParams::parse(u->query);
  if (!q) return QStringLiteral("?");
  // The brackets keep the colons of an IPv6 address apart from the port list, as in
  // "[fe80::1]:1000,2000-2010".
  QString out = host.contains(u':') ? u'[' + host + u']' : host;
  const QStringList ports = q->all(u"port");
  // The port values are shown as written, unchecked and whatever their protocol.
  if (!ports.isEmpty()) out += u':' + ports.join(u',');
  return out;
}

}  // namespace quillon
