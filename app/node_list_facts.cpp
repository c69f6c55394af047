/*
 * Works out what is read of a node list in one call: tags first, then a loop filling the per-node
 * lists by index, and last the values that need the whole list.
 */
#include "node_list_facts.h"

#include "auto_node_selection.h"
#include "kernel_config.h"
#include "node_regions.h"
#include "subscription.h"

namespace quillon {

namespace {
// The fingerprint of a list from its connection keys.
QString fingerprintOfKeys(QStringList keys) {
  // Sorts its own copy, so the caller's keys stay in node order.
  keys.sort();
  return keys.join(u'\n');
}
}  // namespace

NodeListFacts nodeListFactsOf(const QList<ProxyNode> &nodes,
                              const std::function<bool(const ProxyNode &)> &unreachable) {
  NodeListFacts f;
  f.tags = KernelConfig::tagsFor(nodes);
  f.keys.reserve(nodes.size());
  f.unreachable.reserve(nodes.size());
  f.tagToKey.reserve(nodes.size());
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    f.keys.append(Subscription::connKeyOf(nodes[i].link));
    f.unreachable.append(unreachable && unreachable(nodes[i]));
    // With equal tags the later node's key wins.
    if (i < f.tags.size()) f.tagToKey.insert(f.tags[i], f.keys[i]);
  }
  f.fingerprint = fingerprintOfKeys(f.keys);
  f.codes = nodeRegionCodes(nodes);
  f.pickable = autoPickable(nodes, f.codes, f.keys);
  return f;
}

}  // namespace quillon
