/*
 * Changes pages by rendering the old and the new one to images and animating those, or by fading
 * the old page out over the new. setPage stacks the new box beneath the old and queues capture,
 * which either starts the turn or falls back to startFade; both drive the one animation c_, whose
 * end leads to finish. The phase decides what a tick of c_ updates and whether the input blocker
 * and the curl layer show. generation_ goes up whenever a change starts, falls back to a fade or
 * ends, so a queued capture or a finished signal from an earlier change is ignored.
 */
#include "ui/page_turn.h"

#include "ui/animation.h"
#include "ui/easing.h"
#include "ui/motion.h"
#include "ui/page_curl.h"
#include "ui/surface_effect.h"
#include "ui/tokens.h"

#include <QApplication>
#include <QDebug>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace quillon {

namespace {
// With these control points x equals time and y is 1 - (1 - t)^3, so the turn starts fast and
// settles: halfway through the time it stands at 0.875.
constexpr CubicBezier kTurnCurve(1.0 / 3, 1, 2.0 / 3, 1);
std::optional<bool> inTestOverride;
}  // namespace

// One page: opaque in kBgDeep so each snapshot is, holding the child.
class PageTurnSwitcher::PageBox : public QWidget {
 public:
  PageBox(const QString &key, QWidget *child, QWidget *parent) : QWidget(parent), key(key) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setChild(child);
  }
  // The box deletes the child it replaces, but only once control is back in the event loop, so a
  // page may cause its own replacement from one of its slots. A null child leaves the bare
  // background.
  void setChild(QWidget *child) {
    if (child == child_) return;
    if (child_ != nullptr) child_->deleteLater();
    child_ = child;
    if (child != nullptr) layout()->addWidget(child);
  }
  QWidget *child() const { return child_; }
  const QString key;

 protected:
  void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), kBgDeep()); }

 private:
  QPointer<QWidget> child_;
};

// Over the pages while a change runs: takes every pointer and key event.
class PageTurnSwitcher::Blocker : public QWidget {
 public:
  explicit Blocker(QWidget *parent) : QWidget(parent) { setFocusPolicy(Qt::StrongFocus); }

 protected:
  // Accepting an event also keeps it from passing on to the parent widget, as Qt would do with
  // ignored input.
  bool event(QEvent *e) override {
    switch (e->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd: e->accept(); return true;
      default: return QWidget::event(e);
    }
  }
  bool focusNextPrevChild(bool) override { return true; }  // Tab stays here
};

// Paints the turn's frame over everything; lets events through.
class PageTurnSwitcher::CurlLayer : public QWidget {
 public:
  explicit CurlLayer(PageTurnSwitcher *owner) : QWidget(owner), owner_(owner) {
    // The layer lies above the blocker, so the mouse has to fall through it to reach the blocker.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    PageCurlPainter{owner_->turnValue(), owner_->front_, owner_->under_, kGlassFillStrong(), kPalette().dark}.paint(
        p, QSizeF(size()));
  }

 private:
  PageTurnSwitcher *owner_;
};

PageTurnSwitcher::PageTurnSwitcher(QWidget *parent)
    : QWidget(parent),
      c_(new KitAnimation(this, kFade, 0)),
      blocker_(new Blocker(this)),
      curl_(new CurlLayer(this)),
      snapshot_(&PageTurnSwitcher::renderPage) {
  blocker_->hide();
  curl_->hide();
  // The fade needs no layer of its own: it changes the opacity of the live old page, while a turn
  // only repaints the curl from the stored images.
  connect(c_, &KitAnimation::valueChanged, this, [this] {
    if (phase_ == Phase::turning) curl_->update();
    if (phase_ == Phase::fading) applyFade();
  });
  connect(c_, &KitAnimation::finished, this, &PageTurnSwitcher::runEnded);
}

PageTurnSwitcher::~PageTurnSwitcher() {
  ++generation_;  // whatever is still pending does nothing
  c_->stop();
  front_ = QImage();
  under_ = QImage();
}

bool PageTurnSwitcher::inTest() {
  if (inTestOverride) return *inTestOverride;
  return !qEnvironmentVariableIsEmpty("QUILLON_TEST_RUN");
}

void PageTurnSwitcher::setInTestForTesting(std::optional<bool> value) { inTestOverride = value; }

void PageTurnSwitcher::setSnapshot(Snapshot snapshot) {
  // An empty function restores the built-in renderer, so snapshot_ can be called without a check.
  snapshot_ = snapshot ? std::move(snapshot) : Snapshot(&PageTurnSwitcher::renderPage);
}

PageTurnSwitcher::Shot PageTurnSwitcher::renderPage(QWidget *page, qreal ratio) {
  if (page == nullptr) return {{}, QStringLiteral("the page is gone")};
  if (page->width() <= 0 || page->height() <= 0) return {{}, QStringLiteral("the page has no size")};
  // The image is sized in device pixels: a 400 x 300 page at ratio 1.5 gives 600 x 450. Setting
  // the ratio on the image before the painter opens lets the page still draw in its own 400 x 300
  // coordinates.
  QImage image(page->size() * ratio, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull())
    return {{}, QStringLiteral("no memory for a %1 x %2 image").arg(page->width()).arg(page->height())};
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter p(&image);
  page->render(&p, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  return {image, {}};
}

QWidget *PageTurnSwitcher::currentPage() const { return current_ ? current_->child() : nullptr; }
QWidget *PageTurnSwitcher::oldPage() const { return old_ ? old_->child() : nullptr; }

qreal PageTurnSwitcher::turnValue() const {
  const qreal c = c_->value();
  // A reverse run takes c from 1 down to 0. Mirroring the curve makes it start fast too: at c =
  // 0.5 the value has already dropped to 0.125, where the plain curve would still give 0.875.
  return reversing_ ? 1 - kTurnCurve(1 - c) : kTurnCurve(c);
}

qreal PageTurnSwitcher::fadeOut() const { return 1 - Curves::easeOut(c_->value()); }

Millis PageTurnSwitcher::turnDuration() const { return width() >= kWideFrom ? kTurnWide : kTurnNarrow; }

void PageTurnSwitcher::setPage(const QString &key, QWidget *child, bool forward) {
  // This branch leaves the phase alone, so a change that is running carries on with the images it
  // has. If the current box has been destroyed, even the same key builds a new one.
  if (current_ && key == key_) {
    current_->setChild(child);
    return;
  }
  // Ending a running change first drops its old page, so no more than two pages are ever involved
  // and the page it was leading to becomes the one now left.
  if (phase_ != Phase::idle) finish();

  PageBox *previous = current_;
  key_ = key;
  current_ = new PageBox(key, child, this);
  current_->setGeometry(rect());
  current_->show();
  current_->lower();

  if (previous == nullptr || inTest()) {
    if (previous != nullptr) {
      // Deletion waits for the event loop, so the box is hidden now to keep it from being seen
      // until then.
      previous->hide();
      previous->deleteLater();
    }
    return;
  }
  // No field of the page being left keeps the keyboard.
  if (QWidget *focused = QApplication::focusWidget(); focused != nullptr && isAncestorOf(focused)) {
    focused->clearFocus();
  }
  old_ = previous;
  oldKey_ = previous->key;
  forward_ = forward;
  old_->raise();
  if (Motion::reduceOf(this)) {
    startFade();
    return;
  }
  setPhase(Phase::capture);
  // The queued call carries this number and does nothing if another change has begun or this one
  // has ended by the time it runs.
  const quint64 g = ++generation_;
  // After this frame's layout and paint, with the new page beneath the old.
  QMetaObject::invokeMethod(
      this, [this, g] { capture(g); }, Qt::QueuedConnection);
}

void PageTurnSwitcher::capture(quint64 g) {
  if (generation_ != g || phase_ != Phase::capture) return;
  if (!old_ || !current_) {
    startFade();
    return;
  }
  const qreal ratio = Motion::snapshotRatio(devicePixelRatioF() > 0 ? devicePixelRatioF() : 1);
  const auto grab = [&](PageBox *page) -> QImage {
    // Applies pending layout work first, so that the child has its final geometry in the picture.
    if (QLayout *layout = page->layout()) layout->activate();
    Shot shot = snapshot_(page, ratio);
    if (shot.image.isNull()) {
      qDebug().noquote() << QStringLiteral("翻页拍照失败,退成淡入淡出:")
                         << (shot.error.isEmpty() ? QStringLiteral("empty image") : shot.error);
      return {};
    }
    return shot.image;
  };
  QImage oldImage = grab(old_);
  QImage newImage = grab(current_);
  // Rendering runs the pages' own paint code and a replaceable function, so the state is checked
  // again before it is overwritten.
  if (generation_ != g || phase_ != Phase::capture) return;  // the images go with this frame
  if (oldImage.isNull() || newImage.isNull()) {
    startFade();
    return;
  }
  // The front image is the sheet that curls. Forward it is the old page, curling away as the value
  // rises from 0 to 1; in reverse it is the new page, uncurling as the value falls from 1 to 0.
  front_ = forward_ ? oldImage : newImage;
  under_ = forward_ ? newImage : oldImage;
  // From here the old page lives on only as an image, which is why oldPage() is null during a
  // turn.
  old_->hide();
  old_->deleteLater();
  old_ = nullptr;
  setPhase(Phase::turning);
  reversing_ = !forward_;
  runGeneration_ = g;
  c_->setDuration(turnDuration());
  if (forward_) {
    c_->forward(0);
  } else {
    c_->reverse(1);
  }
  curl_->update();
}

void PageTurnSwitcher::startFade() {
  // Taking a new number cancels a capture still queued and ties the end of this run to the fade.
  runGeneration_ = ++generation_;
  reversing_ = false;
  setPhase(Phase::fading);
  c_->setDuration(kFade);
  c_->forward(0);
  applyFade();
}

void PageTurnSwitcher::applyFade() {
  if (old_) SurfaceEffect::of(old_)->setOpacity(fadeOut());
}

void PageTurnSwitcher::runEnded() {
  // The numbers differ once finish or a newer change has moved on, and then a late end signal must
  // not cut the newer change short.
  if (runGeneration_ == generation_) finish();
}

void PageTurnSwitcher::finish() {
  if (phase_ == Phase::idle) return;
  ++generation_;
  c_->stop();
  front_ = QImage();
  under_ = QImage();
  if (old_) {
    old_->hide();
    old_->deleteLater();
  }
  old_ = nullptr;
  oldKey_.clear();
  // The phase goes idle last, so whoever listens to phaseChanged finds the images and the old page
  // already released.
  setPhase(Phase::idle);
}

void PageTurnSwitcher::setPhase(Phase phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  const bool isBusy = phase != Phase::idle;
  blocker_->setVisible(isBusy);
  curl_->setVisible(phase == Phase::turning);
  arrange();
  if (isBusy) {
    // The order matters: the blocker covers both pages, then the curl covers the blocker.
    blocker_->raise();
    curl_->raise();
    // The pages keep no keyboard focus while they change.
    if (QWidget *focused = QApplication::focusWidget();
        focused != nullptr && isAncestorOf(focused) && focused != blocker_) {
      blocker_->setFocus();
    }
  } else if (blocker_->hasFocus()) {
    blocker_->clearFocus();
  }
  Q_EMIT phaseChanged(phase);
}

void PageTurnSwitcher::arrange() {
  const QRect box = rect();
  if (current_) current_->setGeometry(box);
  if (old_) old_->setGeometry(box);
  blocker_->setGeometry(box);
  curl_->setGeometry(box);
}

void PageTurnSwitcher::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  arrange();
}

}  // namespace quillon
