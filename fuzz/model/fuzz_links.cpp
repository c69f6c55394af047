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
  // With a buildable node selected the build never fails; every node is either
  // an outbound under its own tag or left out, and the selector names only
  // outbounds.
  const KernelDocument built = KernelConfig::buildDocument(nodes, 1, QString());
  const QStringList tags = KernelConfig::tagsFor(nodes);
  const Json d = Json::parse(built.text.toStdString());
  const Json &outbounds = d["outbounds"];
  if (outbounds.size() + std::size_t(built.leftOut.size()) != 2) __builtin_trap();
  if (d["groups"][0]["default"] != tags[1].toStdString()) __builtin_trap();
  if (d["groups"][0]["outbounds"].size() != outbounds.size()) __builtin_trap();
  for (std::size_t i = 0; i < outbounds.size(); ++i)
    if (outbounds[i]["name"] != d["groups"][0]["outbounds"][i]) __builtin_trap();
  return 0;
}
