// Rule lines every kernel configuration carries: the LAN lines and the lines
// over the geographic rule sets.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace quillon {

// The LAN address ranges, LAN domain suffixes and local names, in order.
const QStringList &lanRanges();
const QStringList &lanSuffixes();
const QStringList &localNames();

// "IP-CIDR6" when the range contains ":", else "IP-CIDR".
QString cidrRuleType(QStringView range);
// The 17 LAN rule lines.
QStringList lanRules();
// The 9 geographic rule lines.
QStringList r1Rules();

}  // namespace quillon
