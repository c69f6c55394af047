#include "node_regions.h"

#include "kernel_config.h"
#include "region_table.h"

#include <QHash>

#include <algorithm>
#include <QSet>

namespace quillon {

std::optional<QString> endpointKeyOf(const QString &link) {
  OutboundFields o;
  try {
    o = KernelConfig::outboundFieldsFor(link, QString());
  } catch (const std::exception &) {
    return std::nullopt;
  }
  const auto *port = o.find("port");
  bool usablePort = port && std::holds_alternative<qint64>(*port) && std::get<qint64>(*port) >= 1;
  if (!usablePort) {
    const auto *ports = o.find("mieru_ports");
    usablePort = ports && std::holds_alternative<QStringList>(*ports) && !std::get<QStringList>(*ports).isEmpty();
  }
  const auto *server = o.find("server");
  if (!usablePort || !server || !std::holds_alternative<QString>(*server) || std::get<QString>(*server).isEmpty())
    return std::nullopt;
  o.remove("name");
  // Field names are ASCII, so byte order is code-unit order.
  std::stable_sort(o.fields.begin(), o.fields.end(),
                   [](const auto &a, const auto &b) { return qstrcmp(a.first, b.first) < 0; });
  PrettyJsonWriter w(true);
  w.value(o);
  return w.take();
}

QStringList nodeRegionCodes(const QList<ProxyNode> &nodes) {
  QStringList own;
  std::vector<std::optional<QString>> keys;
  own.reserve(nodes.size());
  keys.reserve(nodes.size());
  QHash<QString, QSet<QString>> byEndpoint;
  for (const ProxyNode &n : nodes) {
    own.append(regionCodeOf(n.name));
    keys.push_back(endpointKeyOf(n.link));
    if (!own.back().isEmpty() && keys.back()) byEndpoint[*keys.back()].insert(own.back());
  }
  QStringList out;
  out.reserve(nodes.size());
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    if (!own[i].isEmpty()) {
      out.append(own[i]);
      continue;
    }
    QString borrowed;
    if (keys[i]) {
      const auto it = byEndpoint.constFind(*keys[i]);
      if (it != byEndpoint.cend() && it->size() == 1) borrowed = *it->cbegin();
    }
    out.append(borrowed);
  }
  return out;
}

}  // namespace quillon
