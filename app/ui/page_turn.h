// Shows one page and changes to the page given under another key with a page
// turn: both pages are rendered to images once, then the old page curls away
// (forward) or the new one curls back into place (reverse). With reduced
// motion, or when a page cannot be rendered, it cross-fades instead. While a
// change runs the pages take no input.
//
//   auto *gate = new PageTurnSwitcher(this);
//   gate->setPage(u"signin"_s, new SignInPage);
//   gate->setPage(u"shell"_s, new MainShell);       // turns forward
//   gate->setPage(u"signin"_s, new SignInPage, false);  // turns back
#pragma once

#include "core/clock.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace quillon {

class KitAnimation;

class PageTurnSwitcher : public QWidget {
  Q_OBJECT
 public:
  enum class Phase { idle, capture, fading, turning };

  static constexpr Millis kFade{220};
  static constexpr Millis kTurnWide{640};
  static constexpr Millis kTurnNarrow{540};
  static constexpr int kWideFrom = 760;

  // A page rendered to an image, or why it could not be.
  struct Shot {
    QImage image;
    QString error;
  };
  using Snapshot = std::function<Shot(QWidget *page, qreal ratio)>;

  explicit PageTurnSwitcher(QWidget *parent = nullptr);
  ~PageTurnSwitcher() override;

  // Shows `child` (the switcher takes it) as the page of `key`. The same key
  // swaps the child in place; another key starts a change.
  void setPage(const QString &key, QWidget *child, bool forward = true);

  QString key() const { return key_; }
  QWidget *currentPage() const;
  QWidget *oldPage() const;  // the page being left, during capture and fading
  Phase phase() const { return phase_; }
  bool busy() const { return phase_ != Phase::idle; }
  bool forward() const { return forward_; }
  // The curl's progress, and the old page's opacity during a fade.
  qreal turnValue() const;
  qreal fadeOut() const;
  bool holdsImages() const { return !front_.isNull() || !under_.isNull(); }
  Millis turnDuration() const;

  // Replaces how pages are rendered (tests inject failures).
  void setSnapshot(Snapshot snapshot);
  static Shot renderPage(QWidget *page, qreal ratio);

  // True under the app's test harness, where a change swaps at once.
  static bool inTest();
  static void setInTestForTesting(std::optional<bool> value);

 Q_SIGNALS:
  void phaseChanged(quillon::PageTurnSwitcher::Phase phase);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  class PageBox;
  class Blocker;
  class CurlLayer;

  void capture(quint64 generation);
  void startFade();
  void finish();
  void setPhase(Phase phase);
  void arrange();
  void runEnded();
  void applyFade();

  QString key_;
  QPointer<PageBox> current_;
  QPointer<PageBox> old_;
  QString oldKey_;
  bool forward_ = true;
  bool reversing_ = false;
  Phase phase_ = Phase::idle;
  quint64 generation_ = 0;
  quint64 runGeneration_ = 0;
  QImage front_;
  QImage under_;
  KitAnimation *c_;
  Blocker *blocker_;
  CurlLayer *curl_;
  Snapshot snapshot_;
};

}  // namespace quillon
