// A page's empty view: the round glass badge stands on the kit's glass shadow
// in every palette.
#include "kit_fixture.h"

#include "ui/empty_view.h"
#include "ui/shadow.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::KitTest;

using EmptyViewTest = KitTest;

TEST_F(EmptyViewTest, TheBadgeStandsOnTheGlassShadow) {
  for (const AppPalette *palette : allPalettes()) {
    paletteNotifier().setValue(*palette);
    EmptyView view(QStringLiteral("testEmpty"), icons::inbox, QStringLiteral("Nothing here"), false);
    view.resize(320, 360);
    view.show();
    drainEvents();
    const QImage shot = picture(&view);

    // The same page with only the glass shadow of the badge's circle on it.
    QImage shadow(shot.size(), QImage::Format_ARGB32_Premultiplied);
    shadow.setDevicePixelRatio(shot.devicePixelRatio());
    shadow.fill(kBgDeep());
    const QRectF circle = QRectF(view.badge()->geometry()).adjusted(1, 1, -1, -1);
    {
      QPainter p(&shadow);
      p.setRenderHint(QPainter::Antialiasing);
      ShadowPainter::paint(p, circle, circle.width() / 2, kGlassShadow());
    }

    // Under the circle, in the gap above the message: the shadow, darker than the bare page beside it.
    const QPointF under(circle.center().x(), circle.bottom() + 3);
    const QPointF beside(8, under.y());
    EXPECT_EQ(at(shot, beside), kBgDeep()) << palette->id.toStdString();
    EXPECT_LT(at(shot, under).lightness(), at(shot, beside).lightness()) << palette->id.toStdString();
    const QColor got = at(shot, under);
    const QColor want = at(shadow, under);
    EXPECT_LE(
        std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) + std::abs(got.blue() - want.blue()), 3)
        << palette->id.toStdString() << " " << got.name().toStdString() << " " << want.name().toStdString();
  }
}

}  // namespace
}  // namespace quillon
