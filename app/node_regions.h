// Region codes of a whole node list: a node whose name names no region
// borrows the one region of the other nodes on the same endpoint.
#pragma once

#include "node.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillon {

QStringList nodeRegionCodes(const QList<ProxyNode> &nodes);

// Equal for two links whose outbounds are equal apart from their name;
// nothing when the link has no usable outbound (no server or no port).
std::optional<QString> endpointKeyOf(const QString &link);

}  // namespace quillon
