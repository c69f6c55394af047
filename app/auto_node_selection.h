// Automatic node choice: notice entries, eligibility, and the pick by
// region preference (HK, TW, JP, SG, US, then others, mainland last) and latency.
#pragma once

#include "node.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <optional>

namespace quillon {

struct NodePick {
  int delayMs = 0;  // above 0
  int index = 0;    // position in the list passed in
  bool operator==(const NodePick &) const = default;
};

// The name is a notice of the provider (traffic left, expiry, website, ...), not a server.
bool looksLikeInfoNode(QStringView name);
// One flag per node: whether it may be picked automatically. test is called once per index, in order.
QList<bool> autoPickEligible(const QList<ProxyNode> &nodes, const std::function<bool(int)> &test);
// delays: kernel tag -> milliseconds; missing or <= 0 means not measured.
std::optional<NodePick> preferredFastestNode(const QList<ProxyNode> &nodes, const QHash<QString, int> &delays);

// The same two, from what they read of a list worked out once (a long list
// takes a while: its region codes, mostly). autoPickable is autoPickEligible
// before its test; `codes` are the list's region codes (nodeRegionCodes),
// `keys` its connection keys, `tags` its kernel tags.
QList<bool> autoPickable(const QList<ProxyNode> &nodes, const QStringList &codes, const QStringList &keys);
std::optional<NodePick> preferredFastestNode(const QStringList &codes, const QStringList &tags,
                                             const QList<bool> &pickable, const QHash<QString, int> &delays);

}  // namespace quillon
