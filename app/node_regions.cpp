#include "node_regions.h"

#include "kernel_config.h"
#include "region_table.h"

#include <QHash>
#include <QSet>

namespace quillon {

std::optional<QString> endpointKeyOf(const QString &link) {
  Json o;
  try {
    o = KernelConfig::outboundFor(link, QString());
  } catch (const std::exception &) {
    return std::nullopt;
  }
  const auto port = o.find("port");
  bool usablePort = port != o.end() && port->is_number_integer() && port->get<std::int64_t>() >= 1;
  if (!usablePort) {
    const auto ports = o.find("mieru_ports");
    usablePort = ports != o.end() && ports->is_array() && !ports->empty();
  }
  const auto server = o.find("server");
  if (!usablePort || server == o.end() || !server->is_string() || server->get_ref<const std::string &>().empty())
    return std::nullopt;
  o.erase("name");
  return text::fromStd(text::dumpCompact(text::canonical(o)));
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
