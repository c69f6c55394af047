// Share links: outbounds, keys, hosts, mieru helpers, and the names beside them.
#include "auto_node_selection.h"
#include "fuzz_input.h"
#include "kernel_config.h"
#include "net/mieru_link.h"
#include "node_regions.h"
#include "region_table.h"
#include "subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace quillon;
  const QString link = fuzzText(data, size);
  try {
    const Json o = KernelConfig::outboundFor(link, QStringLiteral("tag"));
    if (!o.is_object() || !o.contains("type")) __builtin_trap();
  } catch (const LinkFormatError &) {
    // The expected refusal of a bad link.
  }
  // The quick reader of flat vmess payloads agrees with the full JSON parser.
  const auto fields = decodeVmessFields(link);
  const auto dom = decodeVmessPayload(link);
  if (fields.has_value() != dom.has_value()) __builtin_trap();
  if (fields) {
    Json rebuilt = Json::object();
    for (const auto &[k, v] : *fields) rebuilt[k] = v;
    if (rebuilt != *dom) __builtin_trap();
  }
  Subscription::connKeyOf(link);
  Subscription::hostOf(link);
  Subscription::_vmessMap(link);
  MieruLink::isMieru(link);
  MieruLink::connKeyOf(link);
  MieruLink::nameOf(link);
  MieruLink::hostOf(link);
  MieruLink::serverOf(link);
  endpointKeyOf(link);
  regionCodeOf(link);
  nameWithoutFlag(link);
  looksLikeInfoNode(link);
  const QList<ProxyNode> nodes = {{link, link}, {QStringLiteral("HK"), QStringLiteral("trojan://p@h:1")}};
  nodeRegionCodes(nodes);
  preferredFastestNode(nodes, {{QStringLiteral("HK"), 10}, {link.trimmed(), 5}});
  try {
    KernelConfig::buildMulti(nodes, 0, QStringLiteral("/geo"));
  } catch (const LinkFormatError &) {
  }
  return 0;
}
