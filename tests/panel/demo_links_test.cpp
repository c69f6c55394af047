// The demo subscription must connect in the demo: every link becomes a kernel
// outbound through the app's own model, and every server is on loopback.
#include "kernel_config.h"
#include "panel_state.h"
#include "subscription.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QString>

using namespace quillon;

TEST(PanelDemoLinks, BuildIntoAKernelConfigurationOnLoopback) {
  QList<ProxyNode> nodes;
  for (const std::string &link : panel::demoLinks()) {
    const QString l = QString::fromStdString(link);
    nodes.append({QStringLiteral("node"), l});
    EXPECT_EQ(Subscription::hostOf(l), u"127.0.0.1") << link;
  }
  const QString doc = KernelConfig::buildMulti(nodes, 0, QString());
  const auto j = nlohmann::json::parse(doc.toStdString());
  ASSERT_EQ(j["outbounds"].size(), static_cast<size_t>(nodes.size()) + 0u) << doc.toStdString();
  for (const auto &o : j["outbounds"]) EXPECT_EQ(o.value("server", ""), "127.0.0.1") << o.dump();
}
