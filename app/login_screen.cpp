/*
 * Shows the sign-in page and carries out the sign-in, from the two typed fields to a stored login.
 * A press of the button or Enter runs loginTask(), which awaits the static signIn() and then
 * either shows its text or calls the callback. The form widgets are created once and moved by
 * relayout() between the narrow and the wide layout, while the decoration around them is built
 * anew. Visible state goes through refresh(), which copies error_, busy_ and the last known
 * GuestConfig into the widgets. Every coroutine can resume after the screen has gone, so they hold
 * a QPointer to it, and Store::accountEpoch() tells whether another login or a logout came in
 * between.
 */
#include "login_screen.h"

#include "account/logout_flow.h"
#include "airport_api.h"
#include "airport_gateway.h"
#include "core/async.h"
#include "diag_log.h"
#include "l10n/loc.h"
#include "net/portal_api.h"
#include "services/auth.h"
#include "store.h"
#include "support_entry.h"
#include "ui/auth_form.h"
#include "ui/controls.h"
#include "ui/glass.h"
#include "ui/navigator.h"
#include "ui/seal.h"
#include "ui/side_nav.h"
#include "ui/surface_effect.h"
#include "ui/text.h"

#include <QBoxLayout>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStackedLayout>

namespace quillon {

namespace {

const QString kCaption = QStringLiteral("QUILLON");

// Hands out a reference to one process-wide flag, so the constructor's std::exchange and
// resetDemoSignInForTesting() write the same variable and it outlives each single screen.
bool &demoSignInUsed() {
  static bool used = false;
  return used;
}

// ---- the form's private views

// The title on a 2 px accent underline, a hairline under the whole row.
class TitleRow final : public QWidget {
 public:
  explicit TitleRow(QWidget *parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("loginTitle"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  QString text() const { return L()->authLoginButton(); }
  QFont font() const { return appFont(20, 700, spacedFor(text(), 3)); }
  QSize sizeHint() const override {
    const QFontMetricsF fm(font());
    // Of the 12 px beyond the text height, 2 lie above the text and 10 below it; the underline and
    // the hairline take the last 3 of those.
    return {static_cast<int>(fm.horizontalAdvance(text())) + 4, static_cast<int>(std::ceil(fm.height())) + 12};
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFont f = font();
    const QFontMetricsF fm(f);
    // Letter spacing is also added after the last character, so one unit is taken off to end the
    // underline at the last glyph.
    const qreal w = fm.horizontalAdvance(text()) - spacedFor(text(), 3);
    p.setFont(f);
    p.setPen(kInk());
    p.drawText(QPointF(0, fm.ascent() + 2), text());
    const qreal bottom = height();
    p.fillRect(QRectF(0, bottom - 1, width(), 1), kGlassStroke());
    // Covers the 2 px directly above the hairline; the two strips touch but do not overlap.
    p.fillRect(QRectF(0, bottom - 3, w, 2), kAccent());
  }
};

// A label over an underlined line edit.
QWidget *loginField(QLineEdit *edit, const QString &label, const QString &name) {
  // Has no parent yet: the caller's layout adopts the box, and the box's own layout adopts the
  // caption and the edit.
  auto *box = new QWidget();
  box->setObjectName(name);
  auto *column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto *caption = new TextView(label, TextStyle{12.5, 500, 0.3, 0, paletteTone(&AppPalette::inkSoft)});
  caption->setMaxLines(1);
  column->addWidget(caption);
  edit->setFont(appFont(16, 400));
  edit->setAccessibleName(label);
  column->addWidget(edit);
  // Focus given to the box lands in the edit.
  box->setFocusProxy(edit);
  return box;
}

// Two links, one at each end; stacked when they do not fit side by side.
class LinkRow final : public QWidget {
 public:
  LinkRow(QWidget *left, QWidget *right) : left_(left), right_(right) {
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addWidget(left_, 0, Qt::AlignLeft);
    layout_->addStretch(1);
    layout_->addWidget(right_, 0, Qt::AlignRight);
  }

 protected:
  void resizeEvent(QResizeEvent *event) override {
    // The left link and its 12 px gap count only while it is not hidden, as refresh() may hide the
    // register link. With hints of 100 and 90 the need is 202, so a width of 202 stays side by
    // side and 201 stacks; with the left link hidden the need is just 90. isVisibleTo(this) also
    // answers correctly before the window is shown.
    const int need = (left_->isVisibleTo(this) ? left_->sizeHint().width() + 12 : 0) + right_->sizeHint().width();
    const auto dir = need > event->size().width() ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    // The layout is touched only when the direction really changes, so ordinary resizes do not
    // invalidate it from inside its own resize.
    if (layout_->direction() != dir) {
      layout_->setDirection(dir);
      layout_->setAlignment(left_, Qt::AlignLeft);
      // The alignment has to follow the direction: kept at AlignRight, the second link would sit
      // at the far edge of the stacked column instead of under the first.
      layout_->setAlignment(right_, dir == QBoxLayout::LeftToRight ? Qt::AlignRight : Qt::AlignLeft);
    }
    QWidget::resizeEvent(event);
  }

 private:
  QWidget *left_;
  QWidget *right_;
  QBoxLayout *layout_;
};

// ---- the frontispiece

// A 48 px line, a small accent diamond, another line, 10 px apart.
class Ornament final : public QWidget {
 public:
  Ornament() {
    // 126 px in all. The diamond's 7 px square is about 9.9 px across its diagonal, so it just
    // fills the middle 10.
    setFixedSize(48 + 10 + 10 + 10 + 48, 12);
    setAccessibleName(QString());
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal mid = height() / 2.0;
    const QColor line = withOpacity(kInk(), 0.35);
    p.fillRect(QRectF(0, mid - 0.5, 48, 1), line);
    p.fillRect(QRectF(width() - 48, mid - 0.5, 48, 1), line);
    // The origin moves to the centre before the rotation, so that the square turns about its own
    // middle.
    p.translate(width() / 2.0, mid);
    p.rotate(45);
    p.fillRect(QRectF(-3.5, -3.5, 7, 7), kAccent());
  }
};

// The brand logo in its glass box: the accent gradient while it loads, the
// seal when there is none or it failed.
class BrandLogo final : public QWidget {
 public:
  static constexpr int kSide = 88;
  static constexpr qreal kRadius = 26;

  explicit BrandLogo(LogoSource *source) : source_(source), seal_(new SealLogo(kSide, SealMood::logo, false, this)) {
    setObjectName(QStringLiteral("brandLogo"));
    setFixedSize(kSide, kSide);
    seal_->setObjectName(QStringLiteral("brandMark"));
    seal_->setGeometry(0, 0, kSide, kSide);
    // The logo source belongs to the screen and outlives this widget, which goes with each
    // relayout; passing this as context ends the connection with the widget.
    connect(source_, &LogoSource::changed, this, [this] { follow(); });
    // Needed besides the signal: a logo built by a later relayout may find the source already
    // finished, and changed() will not come again for it.
    follow();
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    // Without a box the seal child, which has the full size of this widget, is the whole picture.
    if (!boxed()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(rect());
    QPainterPath clip;
    clip.addRoundedRect(box, kRadius, kRadius);
    if (source_->state() == LogoSource::State::loaded) {
      p.fillPath(clip, kGlassFillStrong());
      const QImage &img = source_->image();
      // Cropped to cover the box.
      const QSizeF scaled = QSizeF(img.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
      // Centres the enlarged image on the box, so the overhang is equal on both sides. A 200x100
      // image becomes 176x88 and runs from x = -44 to 132; the clip then cuts 44 px off each end.
      const QRectF target(box.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
      p.setClipPath(clip);
      p.drawImage(target, img);
      p.setClipping(false);
    } else {
      p.fillPath(clip, kGradient().over(box));
    }
    p.setPen(QPen(kGlassStroke(), 1));
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1 px pen on whole pixels, and the radius shrinks by the same
    // half to stay concentric with the clip.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kRadius - 0.5, kRadius - 0.5);
  }

 private:
  // The single test for box or seal, shared by painting and follow() so that the two cannot
  // disagree. The states none and failed both mean the seal.
  bool boxed() const {
    const auto s = source_->state();
    return s == LogoSource::State::loading || s == LogoSource::State::loaded;
  }
  void follow() {
    seal_->setVisible(!boxed());
    if (boxed()) {
      SurfaceEffect::of(this)->setShadows([] { return kGlow(kAuroraCoral()); }, kRadius);
    } else if (SurfaceEffect *e = SurfaceEffect::find(this)) {
      e->clearShadows();
    }
    update();
  }

  LogoSource *source_;
  SealLogo *seal_;
};

TextView *line(const QString &text, TextStyle style, const QString &name = {}) {
  auto *v = new TextView(text, style);
  if (!name.isEmpty()) v->setObjectName(name);
  return v;
}

// ---- the two layouts

// The paper of both pages, shaded towards the gutter, on one shadowed sheet.
class BookSpread final : public QWidget {
 public:
  BookSpread(QWidget *left, QWidget *right, const QString &leftNumeral, const QString &rightNumeral) {
    setObjectName(QStringLiteral("bookSpread"));
    setMinimumHeight(600);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Both pages get the same stretch factor, which puts the gutter in the middle, where
    // paintEvent() draws its shade.
    row->addWidget(page(left, leftNumeral, QStringLiteral("pageLeft"), QMargins(44, 36, 36, 22)), 1);
    row->addWidget(page(right, rightNumeral, QStringLiteral("pageRight"), QMargins(40, 36, 44, 22)), 1);
    SurfaceEffect::of(this)->setShadows([] { return kGlassShadow(); }, 6, [] { return true; });
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    QPainterPath sheet;
    sheet.addRoundedRect(box, 6, 6);
    p.fillPath(sheet, kDialogFill());
    p.setClipPath(sheet);
    const bool dark = kPalette().dark;
    const QColor shade = QColor(0, 0, 0, dark ? 90 : 30);
    const qreal half = box.width() / 2;
    // The shade is darkest at the gutter and fades outwards over 8 % of the left page and 7 % of
    // the right one. On a 960 px sheet that is 441.6 to 480 and 480 to 513.6.
    QLinearGradient left(QPointF(half - half * 0.08, 0), QPointF(half, 0));
    left.setColorAt(0, Qt::transparent);
    left.setColorAt(1, shade);
    p.fillRect(QRectF(half - half * 0.08, 0, half * 0.08, box.height()), left);
    QLinearGradient right(QPointF(half, 0), QPointF(half + half * 0.07, 0));
    right.setColorAt(0, shade);
    right.setColorAt(1, Qt::transparent);
    p.fillRect(QRectF(half, 0, half * 0.07, box.height()), right);
    p.setClipping(false);
    p.setPen(QPen(kGlassStroke(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
  }

 private:
  // The content takes all the spare height, which keeps the folio at the foot of the page. The
  // returned page is parentless until the row layout adopts it.
  static QWidget *page(QWidget *content, const QString &numeral, const QString &name, QMargins padding) {
    auto *page = new QWidget();
    page->setObjectName(name);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(padding);
    column->setSpacing(16);
    column->addWidget(content, 1);
    auto *folio = new PageFolio(numeral);
    folio->setObjectName(name + QStringLiteral("Folio"));
    column->addWidget(folio, 0, Qt::AlignHCenter);
    return page;
  }
};

}  // namespace

// ---------------------------------------------------------------- LogoSource

LogoSource::LogoSource(const QString &url, QObject *parent) : QObject(parent) {
  const QUrl target(url.trimmed());
  // An empty address leaves the state at none, which is no failure: nothing was configured, and no
  // request is made.
  if (url.trimmed().isEmpty()) return;
  state_ = State::loading;
  if (!target.isValid() || (target.scheme() != u"https" && target.scheme() != u"http")) {
    // Set without emitting changed(), since nobody can be connected while the constructor runs;
    // users must read state() once themselves.
    state_ = State::failed;
    return;
  }
  // Parented to the source, and the reply to the manager, so destroying the source also ends a
  // download under way.
  auto *nam = new QNetworkAccessManager(this);
  QNetworkRequest request(target);
  // The limit is on silence, not on the whole download: it starts again whenever data arrives.
  // When it expires the reply finishes with an error and the state becomes failed.
  request.setTransferTimeout(static_cast<int>(kLimit.count()));
  // Redirects are followed, except from https to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply *reply = nam->get(request);
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    // Deferred because the reply is still emitting the signal that runs this code.
    reply->deleteLater();
    QImage image;
    if (reply->error() == QNetworkReply::NoError) image.loadFromData(reply->readAll());
    // A null image covers both a network error and bytes that Qt cannot decode as a picture.
    if (image.isNull()) {
      state_ = State::failed;
    } else {
      image_ = std::move(image);
      state_ = State::loaded;
    }
    Q_EMIT changed();
  });
}

// ---------------------------------------------------------------- answer handling

std::optional<Json> LoginScreen::_tryDecodeJson(const QString &text) { return text::parseObject(text); }

// The step from auth_data to token looks only at missing or null. An auth_data whose text is empty
// therefore gives no token, even when the token member is filled.
std::optional<QString> LoginScreen::_readToken(const std::optional<Json> &answer) {
  if (!answer || !answer->is_object()) return std::nullopt;
  const auto data = answer->find("data");
  if (data == answer->end() || !data->is_object()) return std::nullopt;
  auto value = data->find("auth_data");
  if (value == data->end() || value->is_null()) value = data->find("token");
  if (value == data->end() || value->is_null()) return std::nullopt;
  const QString token = text::jsonText(*value);
  if (token.isEmpty()) return std::nullopt;
  return token;
}

// An empty result sends signIn() on to _fallbackError(), so a message that is present but empty
// counts as none.
QString LoginScreen::_messageOf(const std::optional<Json> &answer) {
  if (!answer || !answer->is_object()) return {};
  auto value = answer->find("message");
  if (value == answer->end() || value->is_null()) value = answer->find("msg");
  if (value == answer->end() || value->is_null()) return {};
  return text::jsonText(*value);
}

// Used when the answer held neither a token nor a message. A "<" anywhere in the body is taken as
// a sign of a web page instead of the panel's JSON; otherwise the text carries the status and the
// gateway's last note.
QString LoginScreen::_fallbackError(int status, const QString &body) {
  if (body.contains(u'<')) return L()->authErrIntercepted();
  return L()->authErrLoginFailed(status, AirportGateway::instance().lastNote);
}

QString LoginScreen::tocPageNumeral(int n, const QWidget *) {
  const std::shared_ptr<const AppLoc> loc = L();
  return tocNumeral(n, QLocale(loc->localeName));
}

// The parameters are taken by value because the coroutine still uses them after suspending, when
// the caller's own strings may be gone. Nothing is stored until the answer has passed the
// stillWanted check and yielded a token.
QCoro::Task<std::optional<QString>> LoginScreen::signIn(QString email, QString password,
                                                        std::function<bool()> stillWanted) {
  const QString form = Auth::_form({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
  const QMap<QString, QString> headers{
      {QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded")}};
  const auto answer = co_await withTimeout(
      AirportGateway::instance().request(PortalApi::signin(), headers, QStringLiteral("POST"), form), kLoginLimit);
  // Asked before the timeout is looked at, so a user who has moved on gets no timeout message
  // either. Without a callback the answer is always wanted.
  if (stillWanted && !stillWanted()) {
    // What the user did since (a sign-up, another sign-in, a logout) stands.
    DiagLog::add(QStringLiteral("登录: 回话到时用户已经走开(注册/另一次登录/退出),这次登录不保存"));
    // An empty but present text: loginTask() then shows no error and does not call onLoggedIn_.
    co_return QString();
  }
  if (!answer) co_return L()->authErrLoginTimeout();
  const std::optional<Json> object = _tryDecodeJson(answer->body);
  const std::optional<QString> token = _readToken(object);
  // The token alone decides success; the HTTP status is only passed on to the fallback text.
  if (!token) {
    const QString message = _messageOf(object);
    if (!message.isEmpty()) co_return message;
    co_return _fallbackError(answer->status, answer->body);
  }
  co_await Store::saveAuth(*token, email);
  // Read after the save, because storing a login counts as an account change itself. An epoch
  // taken earlier would make this very login look like one that replaced it.
  const Store::Epoch epoch = Store::accountEpoch();
  // The session is an extra. Running into kSessionLimit, an answer without a usable session or a
  // std::exception leaves the stored login in place, and the sign-in still succeeds.
  try {
    const QMap<QString, QString> auth{{QStringLiteral("Authorization"), *token}};
    const auto summary =
        co_await withTimeout(AirportGateway::instance().json(PortalApi::subscription(), auth), kSessionLimit);
    // Two levels to test: the outer one is empty when the time limit passed, the inner one when
    // the gateway had no JSON to give.
    if (summary && *summary) {
      if (const auto session = AirportSession::fromSubscribeApi(**summary))
        co_await Store::saveSession(session->toJson(), epoch);
    }
  } catch (const std::exception &e) {
    DiagLog::add(QStringLiteral("登录: 订阅数据解析失败(不影响登录,进去后会自己补):") + QString::fromUtf8(e.what()));
  }
  // A logout or another login while the session was asked for replaced this one.
  if (Store::accountEpoch() != epoch) co_return QString();
  // The one result that makes loginTask() call onLoggedIn_.
  co_return std::nullopt;
}

// ---------------------------------------------------------------- the screen

LoginScreen::LoginScreen(const BrandConfig &config, std::function<void()> onLoggedIn, QWidget *parent)
    : QWidget(parent),
      config_(config),
      onLoggedIn_(std::move(onLoggedIn)),
      logo_(new LogoSource(config.logoUrl, this)),
      form_(new QWidget()),
      notice_(line(QString(), TextStyle{13, 400, 0, 1.7, paletteTone(&AppPalette::inkSoft)},
                   QStringLiteral("loginNotice"))),
      email_(new QLineEdit()),
      password_(new QLineEdit()),
      errorView_(line(QString(), TextStyle{13, 500, 0, 1.5, kDanger}, QStringLiteral("loginError"))),
      button_(new AuthPrimaryButton(L()->authLoginButton())),
      register_(new TextButton(L()->authRegisterTitle())),
      forgot_(new TextButton(L()->authForgotPassword())) {
  setObjectName(QStringLiteral("loginScreen"));
  setAttribute(Qt::WA_TranslucentBackground);
  // Gives the form an owner right away; relayout() later moves it into the current layout.
  form_->setParent(this);

  auto *column = new QVBoxLayout(form_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new TitleRow());
  column->addSpacing(14);
  column->addWidget(notice_);
  column->addSpacing(22);

  email_->setObjectName(QStringLiteral("loginEmail"));
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  column->addWidget(loginField(email_, L()->authFieldAccountEmail(), QStringLiteral("loginEmailField")));
  column->addSpacing(18);
  password_->setObjectName(QStringLiteral("loginPassword"));
  connect(password_, &QLineEdit::returnPressed, this, [this] { _login(); });
  column->addWidget(loginField(password_, L()->authFieldPassword(), QStringLiteral("loginPasswordField")));
  obscure(password_);
  column->addSpacing(18);

  errorView_->setAlignment(Qt::AlignHCenter);
  column->addWidget(errorView_);
  column->addSpacing(12);

  AuthPrimaryButton::Look look;
  look.height = 52;
  look.radius = 4;
  look.labelSize = 17;
  look.labelWeight = 700;
  look.letterSpacing = spacedFor(L()->authLoginButton(), 8);
  look.labelColor = fixedTone(QColor::fromRgba(0xFFF6EBCB));
  look.glowColor = kInk;
  look.glowStrength = 0.3;
  button_->setLook(look);
  button_->setObjectName(QStringLiteral("loginButton"));
  connect(button_, &QAbstractButton::clicked, this, [this] { _login(); });
  column->addWidget(button_);
  column->addSpacing(10);

  register_->setObjectName(QStringLiteral("loginRegister"));
  register_->setTone(kAccent);
  register_->setPadding(QMargins(0, 10, 12, 10));
  connect(register_, &QAbstractButton::clicked, this, [this] { _openAuth(AuthMode::register_); });
  forgot_->setObjectName(QStringLiteral("loginForgot"));
  forgot_->setTone(paletteTone(&AppPalette::inkSoft));
  forgot_->setPadding(QMargins(12, 10, 0, 10));
  connect(forgot_, &QAbstractButton::clicked, this, [this] { _openAuth(AuthMode::reset); });
  column->addWidget(new LinkRow(register_, forgot_));
  auto *support = new SupportTextLink(config_);
  column->addWidget(support, 0, Qt::AlignHCenter);

  // error_ is set ahead of refresh(), which is what brings it onto the screen.
  if (LogoutFlow::takeExpiredNotice()) error_ = L()->authSessionExpired();
  refresh();
  // Starts with the single column, as the final width is not known yet. The first resize to
  // kSpreadFrom or more rebuilds it as a spread.
  relayout(false);
  spawn(onCreated());
  // The demonstration (scripts/demo) signs in on its own once the first
  // screen has been seen; after a logout the user signs in, up or resets.
  if (qEnvironmentVariable("QUILLON_DEMO_SIGN_IN") == u"1" && qEnvironmentVariableIsSet("QUILLON_DEMO_EMAIL") &&
      !std::exchange(demoSignInUsed(), true)) {
    // The flag is exchanged last in the condition, so it is used up only when the environment
    // really asks for the demonstration.
    email_->setText(qEnvironmentVariable("QUILLON_DEMO_EMAIL"));
    password_->setText(qEnvironmentVariable("QUILLON_DEMO_PASSWORD"));
    Timer::singleShot(kDemoSignInAfter, this, [this] { _login(); });
  }
}

// authRoute_ is a QPointer, so a page that has already been destroyed reads as null and is left
// alone.
LoginScreen::~LoginScreen() {
  // A registration or reset page does not outlive the screen it belongs to.
  if (authRoute_) authRoute_->dismiss();
}

void LoginScreen::resetDemoSignInForTesting() { demoSignInUsed() = false; }

// Fills in the remembered address first, then waits for the guest configuration. The screen may be
// destroyed during either wait, so self is tested after each one before a member is touched.
QCoro::Task<> LoginScreen::onCreated() {
  QPointer<LoginScreen> self(this);
  const QString stored = co_await Store::getEmail();
  if (!self) co_return;
  if (!stored.isEmpty()) email_->setText(stored);
  const std::optional<GuestConfig> fetched = co_await GuestConfig::fetch();
  // The fetched value only says that there is news; refresh() reads the configuration from
  // GuestConfig::lastKnown().
  if (fetched && self) self->refresh();
}

// A non-empty description from the last known configuration wins over the built-in text.
QString LoginScreen::_notice() const {
  const auto &known = GuestConfig::lastKnown();
  if (known && !known->description.isEmpty()) return known->description;
  return L()->authLoginNotice();
}

// Copies the whole state into the widgets each time, so it can be called in any order and as often
// as needed. Code that changes error_ or busy_ must end up here for the change to be seen.
void LoginScreen::refresh() {
  notice_->setText(_notice());
  const auto &known = GuestConfig::lastKnown();
  // The register link stays visible while no configuration is known; once one is, either a captcha
  // or closed sign-up hides it.
  register_->setVisible(!known || (!known->captchaEnabled && !known->signupClosed));
  errorView_->setText(error_);
  errorView_->setVisible(!error_.isEmpty());
  button_->setBusy(busy_);
}

void LoginScreen::setError(const QString &error) {
  error_ = error;
  refresh();
}

void LoginScreen::setBusy(bool busy) {
  busy_ = busy;
  refresh();
}

void LoginScreen::resizeEvent(QResizeEvent *event) {
  const bool wide = event->size().width() >= kSpreadFrom;
  // Rebuilds only when the threshold is crossed: going from 759 to 760 px does, going from 760 to
  // 900 does not.
  if (wide != wide_ || !laidOut_) relayout(wide);
  QWidget::resizeEvent(event);
}

// Builds a fresh tree on each call. The logo source is the one part shared between them, so a
// change of layout does not load the picture again.
QWidget *LoginScreen::frontispiece(bool wide) {
  const QString name = config_.airportName.isEmpty() ? config_.appName : config_.airportName;
  auto *box = new QWidget();
  box->setObjectName(QStringLiteral("frontispiece"));
  auto *column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const Tone soft = paletteTone(&AppPalette::inkSoft);
  if (!wide) {
    column->addWidget(new BrandLogo(logo_), 0, Qt::AlignHCenter);
    column->addSpacing(14);
    TextView *title = line(name, TextStyle{36, 900, 4, 1.1}, QStringLiteral("brandName"));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    column->addSpacing(6);
    TextView *caption = line(kCaption, TextStyle{12, 400, 6, 0, soft});
    caption->setAlignment(Qt::AlignHCenter);
    column->addWidget(caption);
    column->addSpacing(12);
    column->addWidget(new Ornament(), 0, Qt::AlignHCenter);
    return box;
  }
  column->addWidget(line(kCaption, TextStyle{12, 400, 4, 0, kInkFaint}));
  // Together with the stretch at the end this centres the brand block vertically, while the
  // caption above stays at the top.
  column->addStretch(1);
  column->addWidget(new BrandLogo(logo_), 0, Qt::AlignLeft);
  column->addSpacing(22);
  column->addWidget(line(name, TextStyle{56, 900, 5, 1.1}, QStringLiteral("brandName")));
  column->addSpacing(8);
  column->addWidget(line(kCaption, TextStyle{14, 400, 6, 0, soft}));
  column->addSpacing(16);
  column->addWidget(new Ornament(), 0, Qt::AlignLeft);
  column->addSpacing(16);
  column->addWidget(line(L()->appTagline(), TextStyle{22, 500, 0, 1.8}, QStringLiteral("tagline")));
  column->addStretch(1);
  return box;
}

// Replaces everything around the form while keeping the typed text. The form has to leave the old
// tree before that tree is deleted, or it would be destroyed with it and the field pointers would
// dangle.
void LoginScreen::relayout(bool wide) {
  wide_ = wide;
  laidOut_ = true;
  // The form and its fields live on; only what holds them is built again.
  form_->setParent(this);
  form_->hide();
  // Null on the first call, which delete accepts; the same goes for the layout below.
  delete body_;
  // A widget holds one layout only, so the old one must go before the new QVBoxLayout is set on
  // this.
  delete layout();
  QWidget *content = nullptr;
  QScrollArea *scroll = nullptr;
  if (wide) {
    auto *right = new QWidget();
    auto *rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(0, 0, 0, 0);
    rightColumn->addStretch(1);
    rightColumn->addWidget(form_);
    rightColumn->addStretch(1);
    content = new BookSpread(frontispiece(true), right, tocPageNumeral(1, this), tocPageNumeral(2, this));
    scroll = new CenteredScroll(new ContentWidth(content, 960), QMargins(32, 28, 32, 28), nullptr, Qt::AlignVCenter);
  } else {
    auto *column = new QWidget();
    auto *list = new QVBoxLayout(column);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    list->addWidget(frontispiece(false));
    list->addSpacing(18);
    auto *sheet = new GlassPanel();
    sheet->setObjectName(QStringLiteral("paperSheet"));
    sheet->setPadding(QMargins(22, 22, 22, 14));
    sheet->setChild(form_);
    list->addWidget(sheet);
    scroll = new CenteredScroll(new ContentWidth(column, 440), QMargins(20, 16, 20, 20), nullptr, Qt::AlignVCenter);
  }
  // The form was hidden explicitly above and would stay so in its new parent.
  form_->show();
  scroll->setObjectName(QStringLiteral("loginScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setAutoFillBackground(false);
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
  body_ = scroll;
}

void LoginScreen::_login() { spawn(loginTask()); }

QCoro::Task<> LoginScreen::loginTask() {
  // The button ignores taps while busy; Enter in the password field does too.
  if (busy_) co_return;
  // The address loses surrounding blanks, the password is sent exactly as typed. An address of
  // blanks only therefore counts as empty.
  const QString email = email_->text().trimmed();
  const QString password = password_->text();
  if (email.isEmpty() || password.isEmpty()) {
    setError(L()->authErrEmptyCredentials());
    co_return;
  }
  // Cleared without its own refresh(), as setBusy() follows and updates both at once.
  error_.clear();
  setBusy(true);
  QPointer<LoginScreen> self(this);
  // The answer counts only while the user is still here: this screen still there
  // and no login stored or cleared since (a sign-up, another sign-in, a logout).
  const Store::Epoch started = Store::accountEpoch();
  // Captures the QPointer and the epoch by value, never this, so it can be asked after the screen
  // has gone.
  std::function<bool()> stillWanted = [self, started] { return self && Store::accountEpoch() == started; };
  std::optional<QString> failed;
  try {
    QCoro::Task<std::optional<QString>> signingIn = signIn(email, password, std::move(stillWanted));
    failed = co_await signingIn;
  } catch (...) {
    // Without this an exception would leave busy_ set, and each later attempt would return at the
    // guard above.
    if (self) self->setBusy(false);
    throw;
  }
  if (!self) co_return;
  setBusy(false);
  if (failed) {
    // The empty text means the user moved on, so the form just becomes usable again without a
    // message.
    if (!failed->isEmpty()) setError(*failed);
    co_return;
  }
  // Comes last, so nothing of the screen is touched should the callback take it down.
  if (onLoggedIn_) onLoggedIn_();
}

void LoginScreen::_openAuth(AuthMode mode) { spawn(openAuthTask(mode)); }

QCoro::Task<> LoginScreen::openAuthTask(AuthMode mode) {
  QPointer<LoginScreen> self(this);
  // Copied out of the screen, because a finished registration has to report the login even when
  // the screen no longer exists.
  const std::function<void()> done = onLoggedIn_;
  OverlayRoute *route = AuthPage::route(mode, done);
  // Stored before the wait, so that the destructor can dismiss the page while it is open.
  authRoute_ = route;
  const OverlayRoute::Outcome outcome = co_await pushRoute(this, route);
  // No text result means the page was left without an outcome to act on, and the form stays as it
  // is.
  const std::optional<QString> result = outcomeAs<QString>(outcome);
  if (!result) co_return;
  if (*result == AuthPage::kRegisteredLoggedIn) {
    // The page stored the login and the session.
    if (done) done();
    co_return;
  }
  if (!self) co_return;
  // Any other result is text for the e-mail field. The password is cleared, as the one typed
  // before need not belong to this address.
  email_->setText(*result);
  password_->clear();
  refresh();
}

}  // namespace quillon
