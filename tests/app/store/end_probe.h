// What the store's end probe (end_probe.cpp) writes, shared with the tests
// that read its file afterwards.
#pragma once

#include "node.h"

#include <QList>
#include <QString>

namespace quillon::testkit::endprobe {

// `n` nodes of list `seed`; lists of different seeds share no link.
inline QList<ProxyNode> nodes(int n, int seed) {
  QList<ProxyNode> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const QString name = QStringLiteral("香港 %1-%2").arg(seed).arg(i);
    out.append({name, QStringLiteral("trojan://pw%1@10.%2.%3.%4:443?sni=s%5.example.net#x")
                          .arg(seed)
                          .arg(seed % 250)
                          .arg(i / 250)
                          .arg(i % 250)
                          .arg(i)});
  }
  return out;
}

inline constexpr int kOldList = 1;
inline constexpr int kNewList = 2;
inline constexpr int kOldListSize = 3;

inline const QString kTokenB = QStringLiteral("tok-bbbbbbbb");
inline const QString kEmailB = QStringLiteral("b@example.test");
inline const QString kTokenA = QStringLiteral("tok-aaaaaaaa");
inline const QString kEmailA = QStringLiteral("a@example.test");
inline const QString kSubUrl = QStringLiteral("https://sub.example.net/s?token=probe");

}  // namespace quillon::testkit::endprobe
