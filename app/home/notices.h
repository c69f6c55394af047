// The panel's notices: loaded once per run, shown in a one-line carousel on
// the home screen and, on a tap, in a dialog whose body is the safe Markdown
// rendering (home/notice_markdown.h) or the plain text.
//
//   spawn(NoticeFeed::load());                     // the home screen, once
//   auto *bar = new NoticeBar(compact, this);      // follows NoticeFeed::instance()
//   co_await showNoticeDialog(this, notice);
#pragma once

#include "core/clock.h"
#include "home/notice_markdown.h"
#include "services/v2board.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

namespace quillon {

class KitAnimation;
class TextView;
class Timer;

class NoticeFeed : public QObject {
  Q_OBJECT
 public:
  static NoticeFeed &instance();

  // Once per run (the flag is set before the fetch, so a failure is not
  // repeated); keeps a non-empty answer; never raises.
  static QCoro::Task<> load();

  const QList<Notice> &notices() const { return notices_; }
  void setNotices(QList<Notice> notices);

  static void resetForTesting();

 Q_SIGNALS:
  void changed();

 private:
  NoticeFeed() = default;
  QList<Notice> notices_;
  bool loadStarted_ = false;
};

// The dialog body's look in the current palette.
NoticeStyle noticeMarkdownStyle();

// Opens `target` in the browser only when it is an http(s) URL with a host;
// everything else, and every failure, is ignored.
void openNoticeLink(const QString &target);

// The rendered Markdown: not selectable, as tall as its content at a width,
// links open through openNoticeLink. Rebuilt when the palette changes.
class NoticeMarkdownView : public QWidget {
  Q_OBJECT
 public:
  explicit NoticeMarkdownView(const QString &markdown, QWidget *parent = nullptr);

  NoticeDocument *document() const { return doc_; }
  // The link target at a point, "" when none.
  QString anchorAt(QPointF pos) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  void rebuild();
  void paintBoxes(QPainter &p) const;

  QString markdown_;
  NoticeDocument *doc_;
  NoticeStyle style_;
  QString pressedAnchor_;
};

// The dialog body: the rendering when the text passes every test, else the
// fallback as plain text in the dialog's body style.
class NoticeMarkdown : public QWidget {
  Q_OBJECT
 public:
  NoticeMarkdown(const QString &source, const QString &fallback, QWidget *parent = nullptr);

  // The rendering, or none when the fallback is shown.
  NoticeMarkdownView *rendered() const { return rendered_; }
  TextView *fallback() const { return fallback_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  QWidget *child() const;
  NoticeMarkdownView *rendered_ = nullptr;
  TextView *fallback_ = nullptr;
};

// Opens the notice in a glass dialog; completes when it is closed.
QCoro::Task<> showNoticeDialog(QWidget *context, Notice notice);

// The home screen's carousel of notices: takes no space without notices,
// turns to the next one every 6 s while there are two or more, until the user
// drags it once.
class NoticeBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr Millis kAdvanceEvery{6000};
  static constexpr Millis kTurn{320};
  static constexpr Millis kDotsMove{200};

  explicit NoticeBar(bool compact, QWidget *parent = nullptr);
  ~NoticeBar() override;

  int currentPage() const { return page_; }
  int pageCount() const { return int(rows_.size()); }
  bool autoAdvancing() const;
  bool userDragged() const { return dragged_; }
  QWidget *row(int index) const { return rows_.value(index); }
  QWidget *dots() const { return dots_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void rebuild();
  void ensureAuto(int count);
  void advance();
  void turnTo(int page);
  void placeRows();
  void setPage(int page);
  void keyboardToShownRow();
  bool dragEvent(QEvent *event);

  bool compact_;
  QWidget *strip_;
  QList<QWidget *> rows_;
  QWidget *dots_ = nullptr;
  Timer *timer_ = nullptr;
  int timerCount_ = 0;  // the count when the timer started
  KitAnimation *offset_;  // in pages
  int page_ = 0;
  bool dragged_ = false;
  std::optional<QPointF> pressAt_;
  qreal pressOffset_ = 0;
  bool dragging_ = false;
};

}  // namespace quillon
