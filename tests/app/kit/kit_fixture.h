// The kit tests' fixture, for screen tests too: virtual time and a fake host
// (AppTest), a desktop that says light with animations on, the app theme,
// kraft in force, and a camera that writes a widget to
// build/screens/<area>/<name>-<palette>.png at device pixel ratio 2 in each
// palette. KitTestOn<Base> puts the same on another fixture (the gateway's,
// for screens that talk to the panel stand-in).
#pragma once

#include "app_test.h"
#include "appearance.h"
#include "theme.h"
#include "ui/motion.h"
#include "ui/system_appearance.h"
#include "ui/tokens.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <functional>

namespace quillon::testkit {

template <typename Base = AppTest>
class KitTestOn : public Base {
 protected:
  KitTestOn() {
    before_ = SystemAppearance::install(&desktop);
    resetAppearanceForTesting();
    Motion::resetForTesting();
    Theme::install(0xFFA8321F);
  }
  ~KitTestOn() override {
    resetAppearanceForTesting();
    Motion::resetForTesting();
    SystemAppearance::install(before_);
  }

  // The widget (shown, laid out) as a picture, at ratio 2 unless given.
  static QImage picture(QWidget *w, qreal ratio = 2) {
    QImage img(w->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(ratio);
    img.fill(kBgDeep());
    QPainter p(&img);
    w->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
  }

  // Writes `w` to build/screens/<area>/<name>-<palette>.png in each palette;
  // `settle` runs after each switch (let an animation end, re-read texts).
  void shoot(QWidget *w, const QString &name, const std::function<void()> &settle = {}) {
    const QString dir = QStringLiteral(QUILLON_SCREENS_DIR) + u'/' + area;
    QDir().mkpath(dir);
    const AppPalette &before = kPalette();
    for (const AppPalette *p : allPalettes()) {
      paletteNotifier().setValue(*p);
      if (settle) settle();
      drainEvents();
      const QImage img = picture(w);
      EXPECT_TRUE(img.save(dir + u'/' + name + u'-' + p->id + QStringLiteral(".png"))) << name.toStdString();
    }
    paletteNotifier().setValue(before);
  }

  // The colour at a logical point of a picture made by picture().
  static QColor at(const QImage &img, QPointF logical) {
    return img.pixelColor((logical * img.devicePixelRatio()).toPoint());
  }

  FixedAppearance desktop;
  QString area = QStringLiteral("kit");  // the pictures' folder under build/screens

 private:
  SystemAppearance *before_ = nullptr;
};

using KitTest = KitTestOn<>;

}  // namespace quillon::testkit
