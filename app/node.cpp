/*
 * Converts a node record to a JSON object of two strings and reads one back, refusing any other
 * shape.
 */
#include "node.h"

namespace quillon {

Json ProxyNode::toJson() const {
  Json o = Json::object();
  o["name"] = text::toStd(name);
  o["link"] = text::toStd(link);
  return o;
}

std::optional<ProxyNode> ProxyNode::fromJson(const Json &v) {
  if (!v.is_object()) return std::nullopt;
  const auto n = v.find("name");
  const auto l = v.find("link");
  // Empty strings pass, and further members of the object are ignored.
  if (n == v.end() || l == v.end() || !n->is_string() || !l->is_string()) return std::nullopt;
  return ProxyNode{text::fromStd(n->get<std::string>()), text::fromStd(l->get<std::string>())};
}

}  // namespace quillon
