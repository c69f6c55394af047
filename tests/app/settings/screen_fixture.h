// The settings and notices tests' fixture: the kit's (virtual time, fake host,
// theme) plus pictures per palette and interface language, written to
// build/screens/<area>/<name>-<palette>-<lang>.png at ratio 2.
#pragma once

#include "kit_fixture.h"
#include "l10n/loc.h"
#include "laid_out.h"

#include <QDir>

namespace quillon::testkit {

class ScreenTest : public KitTest {
 protected:
  ~ScreenTest() override { setL(nullptr); }

  // Puts the catalogue of `lang` ("zh", "ru", ...) in force.
  static void useLanguage(const QString &lang) { setL(lookupAppLoc(AppLocale(lang))); }

  // `build` makes the view in the current language and palette; the picture is
  // taken of what it answers, then it is deleted. The view must pass the
  // layout audit unless `audit` is off (`check` then says what must hold).
  void shootIn(const QString &lang, const QString &name, const std::function<QWidget *()> &build, bool audit = true,
               const std::function<void(QWidget *)> &check = {}) {
    const QString dir = QStringLiteral(QUILLON_SCREENS_DIR) + u'/' + area;
    QDir().mkpath(dir);
    useLanguage(lang);
    const AppPalette &before = kPalette();
    for (const AppPalette *p : allPalettes()) {
      paletteNotifier().setValue(*p);
      QWidget *w = build();
      w->show();
      drainEvents();
      advance(std::chrono::seconds(2));  // entrances and dialogs settle
      drainEvents();
      if (p == allPalettes().front() && audit)
        EXPECT_TRUE(laidOut(w)) << name.toStdString() << " " << lang.toStdString();
      if (check) check(w);
      const QImage img = picture(w);
      EXPECT_TRUE(img.save(dir + u'/' + name + u'-' + p->id + u'-' + lang + QStringLiteral(".png")))
          << name.toStdString();
      delete w;
      drainEvents();
    }
    paletteNotifier().setValue(before);
  }
};

}  // namespace quillon::testkit
