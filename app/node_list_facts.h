// What the app reads of a node list again and again, worked out in one pass:
// the kernel tags, the connection keys and the fingerprint made of them, the
// region codes and what the automatic choice may pick. For a list of 20,000
// nodes that pass takes a few hundred milliseconds, so a new list's facts are
// worked out off the event loop, with the list, before it is shown.
//
//   NodeListFacts f = nodeListFactsOf(list, [](const ProxyNode &n) { return unreachable(n.link); });
//   f.keys[i] == Subscription::connKeyOf(list[i].link)
//
// Pure and thread-safe (model code).
#pragma once

#include "node.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace quillon {

// Lists of up to this many nodes are worked on between two frames; longer
// ones (20,000 take tens to hundreds of milliseconds a step) on the
// background worker.
inline constexpr qsizetype kNodesOnLoop = 500;

struct NodeListFacts {
  QStringList tags;                 // KernelConfig::tagsFor
  QStringList keys;                 // Subscription::connKeyOf of each link
  QString fingerprint;              // the keys sorted, joined with "\n"
  QHash<QString, QString> tagToKey;
  QStringList codes;                // nodeRegionCodes
  QList<bool> pickable;             // autoPickable
  QList<bool> unreachable;          // the caller's test of each node
};

NodeListFacts nodeListFactsOf(const QList<ProxyNode> &nodes, const std::function<bool(const ProxyNode &)> &unreachable);

}  // namespace quillon
