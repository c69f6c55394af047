/*
 * Builds the widgets of both update dialogs and ties their buttons to the update flow. The plain
 * dialog is built once and hands its link to the browser. The in-app dialog keeps no progress of
 * its own: each stateChanged signal makes it read the flow's state again and replace its content,
 * its buttons and its dismissible setting, while the buttons call back into the flow, which closes
 * the circle. A forced update runs through both as a flag that removes the skip, later and close
 * choices.
 */
#include "update/update_dialog.h"

#include "l10n/loc.h"
#include "store.h"
#include "ui/progress.h"
#include "ui/text.h"
#include "ui/tokens.h"
#include "update/update_platform.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace quillon {

namespace {

// Holds the test override for the process. It starts out empty, which openUpdateUrl takes as a
// sign to use the desktop's browser.
std::function<void(const QUrl &)> &urlOpener() {
  static std::function<void(const QUrl &)> opener;
  return opener;
}

Tone softInk() { return paletteTone(&AppPalette::inkSoft); }

TextView *bodyText(const QString &text, Tone tone, const char *name = nullptr) {
  auto *view = new TextView(text, TextStyle{13, 400, 0, 1.5, std::move(tone)});
  if (name) view->setObjectName(QString::fromLatin1(name));
  return view;
}

// The release note: scrolls once it passes 220 px.
class NoteBox : public QScrollArea {
 public:
  static constexpr int kMaxHeight = 220;

  explicit NoteBox(const QString &note) {
    text_ = new TextView(note, TextStyle{13, 400, 0, 1.55, softInk()});
    text_->setObjectName(QStringLiteral("updateNote"));
    setObjectName(QStringLiteral("updateNoteBox"));
    setWidget(text_);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    text_->setAutoFillBackground(false);
    // The scroll area asks a resizable widget's height for its width only when
    // its size policy says so; without it the text is squeezed to the box.
    QSizePolicy textPolicy = text_->sizePolicy();
    textPolicy.setHeightForWidth(true);
    text_->setSizePolicy(textPolicy);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  // The box is as tall as its text up to the cap: a text needing 180 px gets 180, one needing 400
  // px gets 220 and scrolls.
  int heightForWidth(int width) const override { return std::min(kMaxHeight, text_->heightForWidth(width)); }
  QSize sizeHint() const override { return {width(), heightForWidth(std::max(1, width()))}; }
  // The scroll bars' own minimum would make the dialog scroll around a short note.
  QSize minimumSizeHint() const override { return {0, 0}; }

 private:
  TextView *text_;
};

// Title, forced notice and release note above the dialog's own part.
QWidget *updateContent(bool forced, const QString &note, QWidget *own) {
  auto *box = new QWidget;
  auto *column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (forced) {
    column->addWidget(bodyText(L()->meUpdateForcedBody(), kWarn, "updateForcedBody"));
    column->addSpacing(14);
  }
  // An empty note leaves out the heading and the box together with their spacing, so no bare title
  // appears above the dialog's own part.
  if (!note.isEmpty()) {
    auto *title = new TextView(L()->meUpdateChangelogTitle(), TextStyle{13, 700, 0, 0, kInk});
    title->setObjectName(QStringLiteral("updateNoteTitle"));
    column->addWidget(title);
    column->addSpacing(6);
    column->addWidget(new NoteBox(note));
    column->addSpacing(14);
  }
  column->addWidget(own);
  return box;
}

QString titleFor(bool forced, const QString &version) {
  return forced ? L()->meUpdateForcedTitle(version) : L()->meUpdateFoundTitle(version);
}

GlassDialogAction *action(const QString &label, const char *name, std::function<void()> onPressed,
                          bool primary = false) {
  auto *button = new GlassDialogAction(label, std::move(onPressed), {.primary = primary});
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

// Skip: the choice is stored first; the dialog closes only if still shown.
QCoro::Task<> skipVersion(QString version, RouteHandle<bool> handle) {
  try {
    // A choice that could not be stored is let go: the dialog still closes, and the version simply
    // is not recorded as ignored.
    co_await Store::setIgnoredVersion(version);
  } catch (const std::exception &) {
  }
  // The user may have closed the dialog during the wait for the store, so the handle is asked
  // again before it is used.
  if (handle.isActive()) handle.close(true);
}

}  // namespace

bool openUpdateUrl(const QString &text) {
  // Strict parsing refuses malformed text that the tolerant mode would try to repair. The
  // surrounding spaces are trimmed first, so they alone do not make a link invalid.
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  // The URL comes from the panel: a file: or custom scheme must not reach the desktop's opener.
  if ((scheme != u"http" && scheme != u"https") || url.host().isEmpty()) return false;
  if (urlOpener()) {
    urlOpener()(url);
    return true;
  }
  return QDesktopServices::openUrl(url);
}

void setUpdateUrlOpenerForTesting(std::function<void(const QUrl &)> opener) { urlOpener() = std::move(opener); }

// Maps the failure kinds of both the downloader and the installer to texts. Four package-related
// kinds share one text, and a kind not listed here, "network" among them, ends in the network
// text.
QString updateFailureText(const QString &kind) {
  if (kind == u"notFound") return L()->meUpdateFailNotFound();
  if (kind == u"corrupt") return L()->meUpdateFailCorrupt();
  if (kind == u"diskFull") return L()->meUpdateFailDiskFull();
  if (kind == u"unsupported") return L()->meUpdateFailUnsupported();
  if (kind == u"signatureMismatch" || kind == u"packageMismatch" || kind == u"notNewer" || kind == u"invalidPackage")
    return L()->meUpdateFailPackage();
  if (kind == u"launchFailed") return L()->meUpdateFailInstall();
  return L()->meUpdateFailNetwork();
}

// Lists the kinds for which the same attempt would end the same way. "invalidPackage" is not among
// them although it shares its text with three that are, so it does offer a retry.
bool updateFailureRetryable(const QString &kind) {
  return kind != u"unsupported" && kind != u"signatureMismatch" && kind != u"packageMismatch" && kind != u"notNewer";
}

// ---------------------------------------------------------------- plain

QCoro::Task<> showPlainUpdateDialog(QWidget *view, QString version, QString url, QString note, bool forced) {
  // The builder captures copies of the texts and the flag, so the widgets and button handlers it
  // makes do not refer back to this function's parameters.
  const auto build = [=](RouteHandle<bool> h) -> QWidget * {
    auto *own = bodyText(L()->meUpdateHowTo(), softInk(), "updateHowTo");
    QList<QWidget *> actions;
    if (forced) {
      // A forced dialog offers a single button that opens the link and leaves the dialog standing,
      // so the user can press it again if the browser did not help.
      h.setDismissible(false);
      actions = {action(
          L()->meUpdateDownloadNow(), "updateDownloadNow", [url] { openUpdateUrl(url); }, true)};
    } else {
      actions = {action(L()->meUpdateIgnoreVersion(), "updateSkip", [version, h] { spawn(skipVersion(version, h)); }),
                 action(L()->meUpdateLater(), "updateLater", [h] { h.close(true); }),
                 action(
                     L()->meUpdateDownloadNow(), "updateDownloadNow",
                     [url, h] {
                       h.close(true);
                       openUpdateUrl(url);
                     },
                     true)};
    }
    auto *dialog = new GlassDialog(titleFor(forced, version), updateContent(forced, note, own), actions);
    dialog->setObjectName(QStringLiteral("plainUpdateDialog"));
    return dialog;
  };
  co_await showGlassDialog<bool>(view, build, !forced);
}

// ---------------------------------------------------------------- in-app

QCoro::Task<> showInAppUpdateDialog(QWidget *view, BrandConfig config, QString url, bool forced,
                                    InAppUpdate::ConnectedTest connected, QString note, QString version) {
  InAppUpdate *flow = &inAppUpdate();
  // The view can be destroyed while prepareForDialog is awaited. The guarded pointer turns null
  // then, and no dialog is opened on a dead parent.
  const QPointer<QWidget> alive(view);
  try {
    co_await flow->prepareForDialog();
    if (!alive) co_return;
    InAppUpdateDialog::Offer offer{std::move(config), url.trimmed(), forced, std::move(connected), note, version};
    const auto build = [flow, offer](RouteHandle<bool> h) -> QWidget * {
      return new InAppUpdateDialog(flow, offer, h);
    };
    co_await showGlassDialog<bool>(alive.data(), build, !forced);
  } catch (...) {
    // The flow is one object shared by successive dialogs, so it is reset after an exception as
    // well; otherwise the next dialog would begin in the state this one left.
    flow->reset();
    throw;
  }
  flow->reset();
}

// The base class gets an empty widget and no actions as placeholders, which rebuild() fills at the
// end. The title is read from offer before offer is moved into offer_, since the base is
// initialised first.
InAppUpdateDialog::InAppUpdateDialog(InAppUpdate *flow, Offer offer, RouteHandle<bool> handle, QWidget *parent)
    : GlassDialog(titleFor(offer.forced, offer.version), new QWidget, {}, parent),
      flow_(flow),
      offer_(std::move(offer)),
      handle_(handle) {
  setObjectName(QStringLiteral("inAppUpdateDialog"));
  connect(flow_, &InAppUpdate::stateChanged, this, &InAppUpdateDialog::rebuild);
  rebuild();
}

bool InAppUpdateDialog::closable() const {
  if (offer_.forced) return false;
  const UpdateFlowState &s = flow_->state();
  // While the flow is busy the dialog stays, unless the work has stalled; then the user is let
  // out. When the flow is not busy, an unforced dialog can be closed.
  return s.busy() ? s.stalled : true;
}

void InAppUpdateDialog::rebuild() {
  // Taken as a copy, so the content and the buttons are built from one and the same state even if
  // the flow moves on meanwhile.
  const UpdateFlowState state = flow_->state();
  setContent(updateContent(offer_.forced, offer_.note, phasePart(state)));
  setActions(actionsFor(state));
  handle_.setDismissible(closable());
  // The route places its content again on a layout request of the content itself.
  QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

QWidget *InAppUpdateDialog::phasePart(const UpdateFlowState &state) const {
  // Puts a progress bar under the phase text. Phases without a measurable share pass no value
  // instead of 0, which would claim that nothing has been done yet.
  const auto withBar = [](TextView *text, std::optional<qreal> value) {
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(text);
    column->addSpacing(10);
    auto *bar = new LinearProgress;
    bar->setObjectName(QStringLiteral("updateProgress"));
    bar->setValue(value);
    column->addWidget(bar);
    return box;
  };
  switch (state.phase) {
    case UpdatePhase::idle: return bodyText(L()->meUpdateHowToMac(), softInk(), "updatePhaseText");
    case UpdatePhase::preparing:
      return withBar(bodyText(L()->meUpdatePreparing(), softInk(), "updatePhaseText"), std::nullopt);
    case UpdatePhase::downloading: {
      const std::optional<double> fraction = state.fraction();
      // Rounded down so that 100 appears only at the very end: a fraction of 0.999 shows 99.
      // Without a known fraction the text says 0 and the bar gets no value.
      const qint64 percent = fraction ? static_cast<qint64>(std::floor(*fraction * 100)) : 0;
      return withBar(bodyText(L()->meUpdateDownloading(percent), softInk(), "updatePhaseText"), fraction);
    }
    case UpdatePhase::installing:
      return withBar(bodyText(L()->meUpdateInstalling(), softInk(), "updatePhaseText"), std::nullopt);
    case UpdatePhase::handedOff: return bodyText(L()->meUpdateHandedOff(), softInk(), "updatePhaseText");
    case UpdatePhase::failed: return bodyText(updateFailureText(state.error), kWarn, "updatePhaseText");
  }
  return new QWidget;
}

QList<QWidget *> InAppUpdateDialog::actionsFor(const UpdateFlowState &state) {
  const bool forced = offer_.forced;
  const RouteHandle<bool> h = handle_;
  const QString url = offer_.url;
  InAppUpdate *flow = flow_;
  const Offer offer = offer_;
  // The handlers capture the flow pointer and copies of the offer and the handle, not this. A
  // retry uses the same handler as the first start, so both run with identical arguments.
  const auto startFlow = [flow, offer] {
    const InstallerTexts texts{L()->meUpdateMacAdminPrompt(offer.config.appName)};
    spawn(flow->start(offer.config, offer.connected, offer.url, texts, offer.version));
  };
  const auto site = [url] {
    if (!url.isEmpty()) openUpdateUrl(url);
  };
  QList<QWidget *> out;
  switch (state.phase) {
    case UpdatePhase::idle:
      if (!forced) {
        const QString version = offer_.version;
        out << action(L()->meUpdateIgnoreVersion(), "updateSkip", [version, h] { spawn(skipVersion(version, h)); });
        out << action(L()->meUpdateLater(), "updateLater", [h] { h.close(true); });
      }
      out << action(L()->meUpdateInstallNow(), "updateNow", startFlow, true);
      break;
    case UpdatePhase::downloading: out << action(L()->cancel(), "updateCancel", [flow] { flow->cancel(); }); break;
    case UpdatePhase::installing:
      // A running installation shows no buttons. Once it has stalled, the download page is offered
      // as a way out, and closing too unless the update is forced.
      if (state.stalled) {
        if (!forced) out << action(L()->meUpdateClose(), "updateClose", [h] { h.close(true); });
        out << action(L()->meUpdateOpenSite(), "updateSite", site);
      }
      break;
    case UpdatePhase::failed: {
      const bool retry = updateFailureRetryable(state.error);
      if (!forced) out << action(L()->meUpdateLater(), "updateLater", [h] { h.close(true); });
      // Exactly one button is primary: the site when a retry cannot help, otherwise the retry
      // added below.
      out << action(L()->meUpdateOpenSite(), "updateSite", site, !retry);
      if (retry) out << action(L()->meUpdateRetry(), "updateRetry", startFlow, true);
      break;
    }
    // Neither phase offers anything to press: preparing has no cancel here, and after the
    // hand-over the app is about to quit.
    case UpdatePhase::preparing:
    case UpdatePhase::handedOff: break;
  }
  return out;
}

}  // namespace quillon
