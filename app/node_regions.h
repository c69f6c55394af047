// Region codes of a whole node list: a node whose name names no region
// borrows the one region of the other nodes on the same endpoint.
#pragma once

#include "node.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <QHash>

#include <optional>
#include <vector>

namespace quillon {

QStringList nodeRegionCodes(const QList<ProxyNode> &nodes);

// The same codes worked out a few nodes at a time, so that a long list can be
// done between other work:
//   RegionCodesBuilder b(nodes);
//   while (!b.step(500)) { ...other work... }
//   QStringList codes = b.codes();
class RegionCodesBuilder {
 public:
  explicit RegionCodesBuilder(QList<ProxyNode> nodes);
  // Looks at up to `budget` more nodes; true when the codes are complete.
  bool step(qsizetype budget);
  bool done() const { return phase_ == Phase::done; }
  const QList<ProxyNode> &nodes() const { return nodes_; }
  // Complete once done.
  const QStringList &codes() const { return codes_; }

 private:
  enum class Phase { own, wanted, donors, done };
  void finish();

  QList<ProxyNode> nodes_;
  QStringList codes_;
  Phase phase_ = Phase::own;
  qsizetype next_ = 0;
  QList<qsizetype> without_;                 // nodes without a code of their own
  std::vector<std::optional<QString>> keys_;  // their endpoints
  QHash<QString, QString> wanted_;           // endpoint -> the one code the others give it
};

// Equal for two links whose outbounds are equal apart from their name;
// nothing when the link has no usable outbound (no server or no port).
std::optional<QString> endpointKeyOf(const QString &link);

}  // namespace quillon
