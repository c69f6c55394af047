// Notices come from a panel we do not control. Their Markdown is rendered only
// when cheap tests say it is bounded and holds no HTML, and then only into a
// document built through a cursor (never HTML): no raw markup, no images, no
// resource of any kind, and links that are only ever offered as targets.
//
//   if (noticeRenderable(raw)) buildNoticeDocument(doc, prepareNoticeMarkdown(raw), style);
//   else show plain text;
//   title->setText(noticePlainText(notice.title));
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringView>
#include <QTextDocument>
#include <QTextFormat>

#include <functional>
#include <optional>

namespace quillon {

// "\r\n" and then any "\r" become "\n".
QString prepareNoticeMarkdown(const QString &text);
// A tag, comment, declaration or processing instruction outside code.
bool isHtmlNotice(const QString &text);
// Size, run, bracket, emphasis and nesting caps, then a trial parse.
bool noticeMarkdownSafe(const QString &text);
// One line of plain text (titles); at most the first 2000 code units are read.
QString noticePlainText(const QString &text);
// The dialog's test: prepared text that is not blank, not HTML and safe.
bool noticeRenderable(const QString &prepared);

inline constexpr qsizetype kNoticeMaxUnits = 30000;
inline constexpr qsizetype kNoticeMaxAsciiRun = 1000;
inline constexpr int kNoticeMaxBracketDepth = 32;
inline constexpr int kNoticeMaxMarks = 4000;
inline constexpr int kNoticeMaxNesting = 12;
inline constexpr int kNoticeMaxLeadingBlanks = 48;
inline constexpr qsizetype kNoticeTitleUnits = 2000;

// The bare-address rule: where a link starting at `p` in `source` ends (UTF-16
// units), or none when no link starts there. `scopeStart` is where the text
// that may hold an unclosed "[" begins.
std::optional<qsizetype> noticeAutolinkEnd(QStringView source, qsizetype p, qsizetype scopeStart = 0);

// Only absolute http and https targets with a host are ever opened.
bool noticeLinkOpenable(const QString &target);

// The pieces exposed for tests.
int _leadingNesting(QStringView line);
QString _withoutCode(const QString &text);
bool _asciiRun(QStringView text);

// How the rendered document looks; colours are read when it is built.
struct NoticeStyle {
  std::function<QFont(qreal size, int weight)> font;
  std::function<QFont(qreal size)> mono;
  QColor soft;    // paragraphs, quotes, bullets
  QColor ink;     // strong, headings, code
  QColor accent;  // links, quote bars
  QColor stroke;  // code box border, rules
  qreal bodySize = 14;
  qreal lineHeight = 1.55;
  qreal headingSizes[6] = {18, 16.5, 15, 14.5, 14, 14};
  qreal headingLineHeight = 1.4;
  qreal codeSize = 13;
  qreal listIndent = 22;
  qreal blockGap = 8;
  qreal quotePad = 10;
  qreal quoteBar = 3;
  qreal codePad = 10;

  // Plain fonts and neutral colours (tests, fuzzing).
  static NoticeStyle plain();
};

// Properties the renderer puts on blocks for the view that paints their boxes.
namespace notice_prop {
inline constexpr int kQuoteBars = QTextFormat::UserProperty + 0x51;  // QVariantList of bar x positions
inline constexpr int kCodeBox = QTextFormat::UserProperty + 0x52;    // bool
inline constexpr int kRule = QTextFormat::UserProperty + 0x53;       // bool
inline constexpr int kHeading = QTextFormat::UserProperty + 0x54;    // level 1..6
inline constexpr int kListMark = QTextFormat::UserProperty + 0x55;   // the item's marker text
}  // namespace notice_prop

// A document that never loads a resource: file:, qrc:, data: and remote
// names all come back empty.
class NoticeDocument : public QTextDocument {
  Q_OBJECT
 public:
  explicit NoticeDocument(QObject *parent = nullptr);
  // How often something asked for a resource (always refused).
  int refusedLoads() const { return refused_; }

 protected:
  QVariant loadResource(int type, const QUrl &name) override;

 private:
  int refused_ = 0;
};

// Replaces `doc`'s content with `markdown` rendered in `style`; false (and an
// empty document) when the parser gave up. The caller checks the caps first.
bool buildNoticeDocument(QTextDocument &doc, const QString &markdown, const NoticeStyle &style);

}  // namespace quillon
