// What the painters draw: shadows from the cache against a true Gaussian,
// shadows and motion beyond a widget's box, text lines and wrapping rows.
#include "kit_fixture.h"

#include "ui/glass.h"
#include "ui/page_header.h"
#include "ui/shadow.h"
#include "ui/surface_effect.h"
#include "ui/text.h"
#include "ui/wrap_layout.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillon {
namespace {

using testkit::drainEvents;
using testkit::KitTest;

// The alpha of a rounded box blurred with a true Gaussian, at ratio `dpr`.
QImage gaussianReference(QSize size, const QRectF &shape, qreal radius, qreal sigma, qreal dpr) {
  QImage mask(size * dpr, QImage::Format_Alpha8);
  mask.fill(0);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(dpr, dpr);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(shape, radius, radius);
  }
  const qreal s = sigma * dpr;
  const int reach = static_cast<int>(std::ceil(3 * s));
  std::vector<double> kernel(2 * reach + 1);
  double sum = 0;
  for (int i = -reach; i <= reach; ++i) sum += kernel[i + reach] = std::exp(-(i * i) / (2 * s * s));
  for (double &k : kernel) k /= sum;
  const int w = mask.width(), h = mask.height();
  std::vector<double> a(static_cast<size_t>(w) * h), b(a.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) a[y * w + x] = mask.constScanLine(y)[x];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double v = 0;
      for (int i = -reach; i <= reach; ++i)
        if (x + i >= 0 && x + i < w) v += a[y * w + x + i] * kernel[i + reach];
      b[y * w + x] = v;
    }
  QImage out(w, h, QImage::Format_Alpha8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double v = 0;
      for (int i = -reach; i <= reach; ++i)
        if (y + i >= 0 && y + i < h) v += b[(y + i) * w + x] * kernel[i + reach];
      out.scanLine(y)[x] = static_cast<uchar>(std::lround(std::clamp(v, 0.0, 255.0)));
    }
  return out;
}

TEST(ShadowTest, CachedPatchesMatchATrueGaussianAndAreBlurredOnce) {
  ShadowPainter::clearCache();
  const qreal dpr = 2;
  const QSize canvas(420, 320);
  const QRectF box(60, 50, 300, 200);
  const BoxShadow soft{QColor(0, 0, 0), QPointF(0, 12), 26, -16};
  QImage img(canvas * dpr, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    ShadowPainter::paint(p, box, 6, soft);
  }
  const QRectF shape = box.translated(0, 12).adjusted(16, 16, -16, -16);
  const QImage ref = gaussianReference(canvas, shape, 0, ShadowPainter::sigmaFor(26), dpr);
  int worst = 0;
  for (int y = 0; y < ref.height(); ++y)
    for (int x = 0; x < ref.width(); ++x)
      worst = std::max(worst, std::abs(qAlpha(img.pixel(x, y)) - ref.constScanLine(y)[x]));
  EXPECT_LE(worst, 10);  // three box blurs against the true curve; seams would show far more

  // The same radius, blur, spread and colour at other sizes: no new blur.
  const quint64 blurs = ShadowPainter::blurCount();
  {
    QPainter p(&img);
    ShadowPainter::paint(p, QRectF(0, 0, 400, 300), 6, soft);
    ShadowPainter::paint(p, QRectF(10, 10, 140, 280), 6, soft);
  }
  EXPECT_EQ(ShadowPainter::blurCount(), blurs);
  {
    QPainter p(&img);
    ShadowPainter::paint(p, box, 6, BoxShadow{QColor(200, 0, 0), QPointF(0, 12), 26, -16});
  }
  EXPECT_EQ(ShadowPainter::blurCount(), blurs + 1);

  // A hairline (no blur) is the box moved down one pixel.
  QImage line(QSize(40, 40) * dpr, QImage::Format_ARGB32_Premultiplied);
  line.setDevicePixelRatio(dpr);
  line.fill(Qt::transparent);
  {
    QPainter p(&line);
    ShadowPainter::paint(p, QRectF(10, 10, 20, 20), 0, BoxShadow{QColor(0, 0, 255), QPointF(0, 1), 0, 0});
  }
  EXPECT_EQ(qAlpha(line.pixel(40, 21)), 0);
  EXPECT_EQ(qAlpha(line.pixel(40, 22)), 255);
  EXPECT_EQ(qAlpha(line.pixel(40, 61)), 255);
  EXPECT_EQ(qAlpha(line.pixel(40, 62)), 0);
}

class SurfaceTest : public KitTest {};

TEST_F(SurfaceTest, ShadowsAndMotionReachBeyondTheWidget) {
  QWidget stage;
  stage.resize(200, 200);
  stage.setAutoFillBackground(false);
  auto *box = new QWidget(&stage);
  box->setGeometry(50, 50, 100, 60);
  box->setAutoFillBackground(true);
  QPalette pal = box->palette();
  pal.setColor(QPalette::Window, Qt::white);
  box->setPalette(pal);
  SurfaceEffect::of(box)->setShadows([] { return ShadowList{BoxShadow{QColor(0, 0, 0), QPointF(0, 10), 8, 0}}; }, 0);
  stage.show();
  drainEvents();
  QImage img = picture(&stage);
  const QColor bg = kBgDeep();
  // Below the box, outside it, the shadow darkens the stage.
  EXPECT_LT(at(img, QPointF(100, 115)).lightness(), bg.lightness() - 40);
  EXPECT_EQ(at(img, QPointF(100, 80)), QColor(Qt::white));

  // Half faded and moved up by 10: the box's middle is a blend, and what was
  // its bottom edge is now stage.
  SurfaceEffect::of(box)->clearShadows();
  SurfaceEffect::of(box)->setMotion(0.5, QPointF(0, -10), 1);
  drainEvents();
  img = picture(&stage);
  const QColor mid = at(img, QPointF(100, 80));
  EXPECT_NEAR(mid.red(), (255 + bg.red()) / 2, 3);
  EXPECT_EQ(at(img, QPointF(100, 105)).rgb(), bg.rgb());
}

// Effects inside effects, painted by the window itself and by render()
// (snapshots): the same picture.
TEST_F(SurfaceTest, TheWindowAndARenderPaintNestedEffectsAlike) {
  AuroraBackground stage;
  stage.resize(360, 220);
  auto *panel = new GlassPanel();
  panel->setPadding(QMargins(20, 20, 20, 20));
  auto *inside = new QWidget();
  auto *row = new QHBoxLayout(inside);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new HeaderPill(QStringLiteral("已连接"), true));
  auto *inner = new GlassPanel();
  inner->setFixedSize(80, 40);
  row->addWidget(inner);
  panel->setChild(inside);
  auto *holder = new QWidget();
  auto *l = new QVBoxLayout(holder);
  l->setContentsMargins(30, 30, 30, 30);
  l->addWidget(panel);
  stage.addLayer(holder);
  stage.show();
  drainEvents();
  const QImage screen =
      stage.screen()->grabWindow(stage.winId()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage rendered = picture(&stage, 1);
  ASSERT_EQ(screen.size(), rendered.size());
  EXPECT_EQ(screen.pixel(panel->mapTo(&stage, QPoint(4, 6))), kraftPalette().glassFill);
  EXPECT_EQ(screen.pixel(inner->mapTo(&stage, QPoint(40, 20))), kraftPalette().glassFill);
  int differing = 0;
  for (int y = 0; y < screen.height(); ++y)
    for (int x = 0; x < screen.width(); ++x) {
      const QRgb a = screen.pixel(x, y), b = rendered.pixel(x, y);
      if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 12)
        ++differing;
    }
  EXPECT_LT(differing, screen.width() * screen.height() / 500);
  shoot(&stage, QStringLiteral("nested-effects"));
}

TEST_F(SurfaceTest, TextWrapsWithItsLineHeightAndCutsAfterItsLines) {
  TextView text(QString(), TextStyle{14, 400, 0, 1.55});
  QString words;
  for (int i = 0; i < 30; ++i) words += QStringLiteral("glass paper ");
  text.setText(words);
  const int lines = text.lineCountFor(200);
  EXPECT_GT(lines, 3);
  EXPECT_EQ(text.heightForWidth(200), static_cast<int>(std::ceil(lines * 14 * 1.55)));
  text.setMaxLines(2);
  EXPECT_EQ(text.lineCountFor(200), 2);
  EXPECT_EQ(text.heightForWidth(200), static_cast<int>(std::ceil(2 * 14 * 1.55)));
  text.resize(200, text.heightForWidth(200));
  EXPECT_TRUE(text.isElided());
  text.setMaxLines(1);
  text.setText(QStringLiteral("short"));
  text.resize(200, 30);
  EXPECT_FALSE(text.isElided());
}

// A label shrinks to fit, but not below the least text size (nor below four
// fifths of its own); a style smaller than the least keeps its size.
TEST_F(SurfaceTest, ShrinkingStopsAtTheLeastTextSize) {
  const QFont label = appFont(15, 700);
  const QString word = QStringLiteral("Автопереподключение");
  const qreal natural = QFontMetricsF(label).horizontalAdvance(word);
  const qreal fit = fittingSize(label, word, natural * 0.9);
  EXPECT_NEAR(fit, 15 * 0.9, 0.3);
  EXPECT_LE(QFontMetricsF(withPixelSize(label, fit)).horizontalAdvance(word), natural * 0.9);
  EXPECT_EQ(fittingSize(label, word, natural / 2), 12) << "four fifths of 15";
  EXPECT_EQ(fittingSize(label, word, natural / 2, 0), kLeastTextSize);
  EXPECT_EQ(fittingSize(appFont(11.5), word, 10), kLeastTextSize);
  EXPECT_EQ(fittingSize(appFont(10.5), word, 10), 10.5) << "a small style keeps its size";
  EXPECT_EQ(fittingSize(label, word, natural + 1), 15);
  EXPECT_EQ(pixelSizeOf(withPixelSize(label, fittingSize(label, word, natural / 2))), 12);
}

// What a painted label's cut hides is its owner's tooltip while it is cut;
// a tooltip of the owner's own stays.
TEST_F(SurfaceTest, ACutLabelOffersItsWholeTextAsTheTooltip) {
  QWidget owner;
  const QFontMetricsF fm(appFont(14));
  const QString text = QStringLiteral("サブスクリプション");
  EXPECT_TRUE(elideLine(&owner, fm, text, 40).endsWith(QChar(0x2026)));
  EXPECT_EQ(owner.toolTip(), text);
  EXPECT_EQ(elideLine(&owner, fm, text, 400), text);
  EXPECT_TRUE(owner.toolTip().isEmpty());
  owner.setToolTip(QStringLiteral("own"));
  elideLine(&owner, fm, text, 40);
  EXPECT_EQ(owner.toolTip(), u"own");
}

// TextViews of one group (the titles of a list) draw at one size: a word
// that must shrink to fit its width shrinks its neighbours too, down to the
// floor, and they grow back when it goes.
TEST_F(SurfaceTest, TextsOfOneGroupShrinkTogether) {
  QWidget column;
  auto *v = new QVBoxLayout(&column);
  auto *longWord = new TextView(QStringLiteral("Автопереподключение"), TextStyle{15, 700});
  auto *shortWords = new TextView(QStringLiteral("Язык"), TextStyle{15, 700});
  v->addWidget(longWord);
  v->addWidget(shortWords);
  v->addStretch(1);
  auto *group = new TextSizeGroup(&column);
  group->add(longWord);
  group->add(shortWords);
  const qreal natural = QFontMetricsF(appFont(15, 700)).horizontalAdvance(longWord->text());
  column.resize(static_cast<int>(natural * 0.9) + v->contentsMargins().left() + v->contentsMargins().right(), 200);
  column.show();
  drainEvents();
  EXPECT_LT(longWord->drawnSize(), 15);
  EXPECT_GE(longWord->drawnSize(), 12);
  EXPECT_FALSE(longWord->splitsWord());
  EXPECT_EQ(shortWords->drawnSize(), longWord->drawnSize());
  EXPECT_EQ(shortWords->height(), shortWords->heightForWidth(shortWords->width())) << "laid out at the shared size";

  longWord->hide();
  drainEvents();
  EXPECT_EQ(shortWords->drawnSize(), 15);
}

// Labels show a panel's text in the order it was sent: "\u202Eexe.nalP"
// never reads "Plan.exe", in a text view, a painted line or a cut one.
TEST_F(SurfaceTest, LabelsDropDirectionControls) {
  const QString sent = QStringLiteral("\u202Eexe.nalP");
  TextView view(sent, TextStyle{14});
  EXPECT_EQ(view.text(), u"exe.nalP");
  view.setText(QStringLiteral("\u2067Pro\u2069 \u202Bplan"));
  EXPECT_EQ(view.text(), u"Pro plan");
  EXPECT_EQ(view.accessibleName(), u"Pro plan");
  QWidget owner;
  const QFontMetricsF fm(appFont(14));
  EXPECT_EQ(elideLine(&owner, fm, sent, 1000), u"exe.nalP");
  EXPECT_TRUE(elidedLinesOf(&owner).isEmpty()) << "the whole text fits: nothing counts as cut";
  // Painted: the same pixels as the text without the control.
  QImage withControl(200, 30, QImage::Format_ARGB32_Premultiplied);
  QImage without(200, 30, QImage::Format_ARGB32_Premultiplied);
  for (auto [image, text] : {std::pair{&withControl, sent}, std::pair{&without, QStringLiteral("exe.nalP")}}) {
    image->fill(Qt::white);
    QPainter p(image);
    paintText(p, QPointF(2, 2), 190, text, TextStyle{14});
  }
  EXPECT_EQ(withControl, without);
}

TEST(WrapLayoutTest, ItemsWrapIntoRunsAlignedToTheEnd) {
  QWidget box;
  auto *row = new WrapLayout(Qt::AlignRight, 0, 4, &box);
  QList<QWidget *> items;
  for (int i = 0; i < 3; ++i) {
    auto *w = new QWidget();
    w->setFixedSize(100, 30 + i);
    row->addWidget(w);
    items.append(w);
  }
  EXPECT_EQ(row->runsFor(250), (QList<QList<int>>{{0, 1}, {2}}));
  EXPECT_EQ(row->runsFor(300), (QList<QList<int>>{{0, 1, 2}}));
  EXPECT_EQ(row->heightForWidth(250), 31 + 4 + 32);
  row->setGeometry(QRect(0, 0, 250, row->heightForWidth(250)));
  EXPECT_EQ(items[0]->geometry(), QRect(50, 0, 100, 30));
  EXPECT_EQ(items[1]->geometry(), QRect(150, 0, 100, 31));
  EXPECT_EQ(items[2]->geometry(), QRect(150, 35, 100, 32));
}

}  // namespace
}  // namespace quillon
