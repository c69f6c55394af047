// The frame of a page that scrolls one body under a header that switches at a
// width (the shop pages: subscription, plans, orders).
//
// PageFrame is the page: the scroll view, a spinner in place of everything
// while the page says it loads, the toast bar over it, pull-to-refresh when
// asked, and laying the body out again whenever its width may have changed (a
// resize, being shown, the shell's bottom bar coming or going, a scroll bar
// coming or going, the window's resize) and after the window's language sweep.
// PageBody is what scrolls: the wide or narrow header at the page's margins,
// then either the page's content or its empty view.
//
//   class OrdersList : public PageBody {
//     OrdersList() : PageBody(WideBy::window, 640) {
//       buildHeader(L()->shopOrdersTitle(), L()->shopOrdersSubtitle(), wideRefresh, narrowRefresh);
//     }
//     int placeContent(const PageMargins &m, bool wide, int y, bool apply) override;  // under the header
//   };
//   class OrdersPage : public PageFrame {
//     OrdersPage() : PageFrame(u"orders"_s) {          // "ordersScroll", "ordersSpinner"
//       setBody(list_ = new OrdersList);
//       setPullToRefresh([this] { return load(); });
//       layOut();
//     }
//     bool showsSpinner() const override { return loading_; }
//     void retranslate() override { setBody(list_ = new OrdersList); ... }  // after the sweep
//   };
//   co_await payer(this, messages(), tradeNo);          // toasts here while the page lives
#pragma once

#include "shell_types.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QScrollArea;

namespace quillon {

class PageHeader;
class PullToRefresh;
class ShellChrome;
class Spinner;
class TextView;
class ToastBar;
class ToastController;
struct PageMargins;

class PageBody : public QWidget {
  Q_OBJECT
 public:
  // What is measured against the width the layout turns wide at: the body's
  // own width, its page's, or the window's.
  enum class WideBy { body, page, window };

  // Lays itself out at `width` and takes the height that needs; nothing at 0.
  void relayout(int width);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

  WideBy wideBy() const { return wideBy_; }
  QWidget *emptyView() const { return empty_; }

 protected:
  PageBody(WideBy wideBy, int wideFrom, QWidget *parent = nullptr);

  // Wide: a PageHeader ending in `wideTrailing`. Narrow: the title (22, 800,
  // one line) with `narrowTrailing` beside it and, with `narrowSubtitle`, the
  // subtitle (12.5, two lines) under it. Both are the body's; build them
  // before the content, which follows them in the Tab order.
  void buildHeader(const QString &title, const QString &subtitle, QWidget *wideTrailing, QWidget *narrowTrailing,
                   bool narrowSubtitle = true);
  void setHeaderTexts(const QString &title, const QString &subtitle);

  // `view` stands under the header in place of the content, at least
  // `windowShare` of the window's height; none: the content. The last one is deleted.
  void setEmptyView(QWidget *view, qreal windowShare);

  // Places what stands under the header from `y` (moving it only with
  // `apply`); returns where it ends.
  virtual int placeContent(const PageMargins &margins, bool wide, int y, bool apply) = 0;

 private:
  friend class PageFrame;
  int place(int width, bool apply);
  bool wideAt(int width) const;

  WideBy wideBy_;
  int wideFrom_;
  int pageWidth_ = 0;  // the page's, from its frame
  PageHeader *wideHeader_ = nullptr;
  QWidget *narrowHeader_ = nullptr;
  TextView *narrowTitle_ = nullptr;
  TextView *narrowSubtitle_ = nullptr;
  QWidget *empty_ = nullptr;
  qreal emptyShare_ = 0;
};

class PageFrame : public QWidget {
  Q_OBJECT
 public:
  ~PageFrame() override;

  ToastController *toasts() const { return toasts_.get(); }
  QScrollArea *scrollArea() const { return scroll_; }
  PullToRefresh *pull() const { return pull_; }

 protected:
  // `name` starts the objectNames: the page's own name is the page's to give.
  explicit PageFrame(const QString &name, QWidget *parent = nullptr);

  // The scrolled body; the last one is deleted once the event loop is back.
  void setBody(PageBody *body);
  void setPullToRefresh(std::function<QCoro::Task<>()> refresh);
  // The spinner or the scroll view, the body at the viewport's width, the toast bar on top.
  void layOut();

  void toast(const QString &text, MessageFlags flags);
  // A flow's message channel: toasts on this page while it lives.
  PageMessage messages();
  // Runs `work` now while the page is shown, else once when it is next shown
  // (a later call while hidden takes the place of an earlier one).
  void whenShown(std::function<void()> work);

  virtual bool showsSpinner() const { return false; }
  // After the window's language sweep, never inside it: read the texts again
  // (or build the body again). The frame then lays out and keeps the scroll position.
  virtual void retranslate() {}

 private:
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void changeEvent(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void layOutBody();

  QString name_;
  QScrollArea *scroll_;
  PageBody *body_ = nullptr;
  Spinner *spinner_ = nullptr;
  PullToRefresh *pull_ = nullptr;
  std::unique_ptr<ToastController> toasts_;
  ToastBar *toastBar_ = nullptr;
  QPointer<ShellChrome> chrome_;
  bool retranslating_ = false;
  std::function<void()> onShown_;
};

}  // namespace quillon
