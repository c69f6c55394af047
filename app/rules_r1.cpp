/*
 * Supplies the fixed rule lines that send local traffic direct and route geographic sets, plus the
 * lists behind them. lanRules builds its lines from lanRanges and lanSuffixes, with cidrRuleType
 * choosing the keyword, while r1Rules returns literal lines.
 */
#include "rules_r1.h"

namespace quillon {

const QStringList &lanRanges() {
  static const QStringList v = {QStringLiteral("10.0.0.0/8"),     QStringLiteral("172.16.0.0/12"),
                                QStringLiteral("192.168.0.0/16"), QStringLiteral("127.0.0.0/8"),
                                QStringLiteral("169.254.0.0/16"), QStringLiteral("100.64.0.0/10"),
                                QStringLiteral("224.0.0.0/4"),    QStringLiteral("255.255.255.255/32"),
                                QStringLiteral("0.0.0.0/32"),     QStringLiteral("::1/128"),
                                QStringLiteral("fc00::/7"),       QStringLiteral("fe80::/10"),
                                QStringLiteral("ff00::/8"),       QStringLiteral("::/128")};
  return v;
}

const QStringList &lanSuffixes() {
  static const QStringList v = {QStringLiteral("local"), QStringLiteral("lan"), QStringLiteral("home.arpa")};
  return v;
}

// lanRules does not read this list, so a name added here yields no rule line.
const QStringList &localNames() {
  static const QStringList v = {QStringLiteral("lan"),       QStringLiteral("local"),    QStringLiteral("localdomain"),
                                QStringLiteral("localhost"), QStringLiteral("internal"), QStringLiteral("home.arpa")};
  return v;
}

QString cidrRuleType(QStringView range) {
  return range.contains(u':') ? QStringLiteral("IP-CIDR6") : QStringLiteral("IP-CIDR");
}

QStringList lanRules() {
  QStringList out;
  // "fc00::/7" becomes "IP-CIDR6,fc00::/7,DIRECT,no-resolve"; no-resolve keeps an address rule
  // from forcing a DNS lookup for a domain destination.
  for (const QString &r : lanRanges()) out.append(cidrRuleType(r) + u',' + r + u",DIRECT,no-resolve");
  for (const QString &s : lanSuffixes()) out.append(u"DOMAIN-SUFFIX," + s + u",DIRECT");
  return out;
}

// Only the two GEOIP lines carry no-resolve, since the GEOSITE lines match on names.
QStringList r1Rules() {
  return {QStringLiteral("GEOSITE,r1-ai,proxy"),           QStringLiteral("GEOSITE,r1-appleproxy,proxy"),
          QStringLiteral("GEOSITE,r1-intl,proxy"),         QStringLiteral("GEOSITE,r1-vendorcn,DIRECT"),
          QStringLiteral("GEOSITE,r1-appledirect,DIRECT"), QStringLiteral("GEOSITE,r1-notcn,proxy"),
          QStringLiteral("GEOSITE,r1-cn,DIRECT"),          QStringLiteral("GEOIP,r1-telegram,proxy,no-resolve"),
          QStringLiteral("GEOIP,r1-cn,DIRECT,no-resolve")};
}

}  // namespace quillon
