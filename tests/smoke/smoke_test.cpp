#include <gtest/gtest.h>

#include <QString>

// Proves the GoogleTest frame links against the app's model library.
TEST(Smoke, QtCoreLinks) { EXPECT_EQ(QStringLiteral("a").size(), 1); }
