#include "region_table.h"

#include <gtest/gtest.h>

#include <QImage>

// Every region with a flag has its image among the compiled-in assets.
TEST(FlagAssets, EveryFlagCodeHasAnImage) {
  Q_INIT_RESOURCE(quillon_flags);
  for (const QString &code : quillon::flagCodes()) {
    ASSERT_TRUE(quillon::hasFlag(code));
    const QImage image(u":/" + quillon::flagAssetOf(code));
    EXPECT_FALSE(image.isNull()) << code.toStdString();
    EXPECT_EQ(image.size(), QSize(96, 72)) << code.toStdString();
  }
}
