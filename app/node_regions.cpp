/*
 * Takes each node's region code from its name and lets a node without one borrow from nodes with
 * the same outbound. The builder moves one cursor through three walks: own codes, endpoints of the
 * nodes lacking one, then the nodes that can lend theirs. finish() writes the borrowed codes back
 * and empties the working tables. The one-call form runs the same builder to its end.
 */
#include "node_regions.h"

#include "kernel_config.h"
#include "region_table.h"

#include <QHash>

#include <algorithm>
#include <vector>

namespace quillon {

std::optional<QString> endpointKeyOf(const QString &link) {
  OutboundFields o;
  try {
    o = KernelConfig::outboundFieldsFor(link, QString());
  } catch (const std::exception &) {
    return std::nullopt;
  }
  const auto *port = o.find("port");
  // A port below 1 or of another type does not count; a non-empty port list can stand in for it.
  bool usablePort = port && std::holds_alternative<qint64>(*port) && std::get<qint64>(*port) >= 1;
  if (!usablePort) {
    const auto *ports = o.find("mieru_ports");
    usablePort = ports && std::holds_alternative<QStringList>(*ports) && !std::get<QStringList>(*ports).isEmpty();
  }
  const auto *server = o.find("server");
  if (!usablePort || !server || !std::holds_alternative<QString>(*server) || std::get<QString>(*server).isEmpty())
    return std::nullopt;
  // Without the name and with the fields sorted, the text depends neither on the label nor on the
  // order in which fields were added.
  o.remove("name");
  // Field names are ASCII, so byte order is code-unit order.
  std::stable_sort(o.fields.begin(), o.fields.end(),
                   [](const auto &a, const auto &b) { return qstrcmp(a.first, b.first) < 0; });
  PrettyJsonWriter w(true);
  w.value(o);
  return w.take();
}

QStringList nodeRegionCodes(const QList<ProxyNode> &nodes) {
  RegionCodesBuilder builder(nodes);
  // A walk takes at most one step per node plus one to move on: 4 nodes need at most 15.
  builder.step(nodes.size() * 3 + 3);
  return builder.codes();
}

namespace {
const QString &several() {
  static const QString v = QStringLiteral("\x01");  // the donors disagree: no code
  return v;
}
}  // namespace

RegionCodesBuilder::RegionCodesBuilder(QList<ProxyNode> nodes) : nodes_(std::move(nodes)) {
  codes_.reserve(nodes_.size());
}

// Endpoints are worked out only when a node may borrow a code, and kept only
// for the endpoints of such nodes: a long list holds no key per node.
bool RegionCodesBuilder::step(qsizetype budget) {
  while (budget-- > 0) {
    switch (phase_) {
      case Phase::own:
        if (next_ == nodes_.size()) {
          phase_ = Phase::wanted;
          next_ = 0;
          keys_.reserve(without_.size());
          break;
        }
        // std::as_const keeps operator[] from detaching, which would copy a list still shared with
        // the caller.
        codes_.append(regionCodeOf(std::as_const(nodes_)[next_].name));
        if (codes_.back().isEmpty()) without_.append(next_);
        ++next_;
        break;
      case Phase::wanted:
        if (next_ == without_.size()) {
          phase_ = wanted_.isEmpty() ? Phase::done : Phase::donors;
          next_ = 0;
          if (phase_ == Phase::done) finish();
          break;
        }
        // A link without an endpoint still takes a slot, because finish() pairs keys_ with
        // without_ by position.
        keys_.push_back(endpointKeyOf(std::as_const(nodes_)[without_[next_]].link));
        if (keys_.back()) wanted_.insert(*keys_.back(), QString());
        ++next_;
        break;
      case Phase::donors: {
        if (next_ == nodes_.size()) {
          phase_ = Phase::done;
          finish();
          break;
        }
        const qsizetype i = next_++;
        // Borrowed codes are written only in finish(), so a borrower never becomes a donor here.
        if (codes_[i].isEmpty()) break;
        const std::optional<QString> key = endpointKeyOf(std::as_const(nodes_)[i].link);
        if (!key) break;
        const auto it = wanted_.find(*key);
        if (it == wanted_.end()) break;
        // Donors A, A leave A; donors A, B leave the marker, and a later A cannot undo it.
        if (it->isEmpty()) {
          *it = codes_[i];
        } else if (*it != codes_[i]) {
          *it = several();
        }
        break;
      }
      case Phase::done: return true;
    }
  }
  return done();
}

void RegionCodesBuilder::finish() {
  for (qsizetype k = 0; k < without_.size(); ++k) {
    if (!keys_[k]) continue;
    // Still empty when no donor shared the endpoint.
    const QString code = wanted_.value(*keys_[k]);
    if (code != several()) codes_[without_[k]] = code;
  }
  without_.clear();
  keys_.clear();
  wanted_.clear();
}

}  // namespace quillon
