// Notice text from the panel: the safety tests, the titles, the bare-address
// rule and the document builder never crash or hang, links stay inside the
// text, and nothing in a built document is an image or loads a resource.
#include "fuzz_input.h"
#include "home/notice_markdown.h"

#include <QGuiApplication>
#include <QTextBlock>
#include <QTextFragment>

using namespace quillon;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QGuiApplication app(*argc, *argv);  // fonts for the document
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QString text = fuzzText(data, size);
  const QString prepared = prepareNoticeMarkdown(text);
  if (prepared.contains(u'\r')) __builtin_trap();
  const QString title = noticePlainText(text);
  if (title.size() > kNoticeTitleUnits * 2 || title != title.simplified()) __builtin_trap();
  isHtmlNotice(prepared);
  for (qsizetype p = prepared.indexOf(u"http", 0, Qt::CaseInsensitive); p >= 0;
       p = prepared.indexOf(u"http", p + 1, Qt::CaseInsensitive)) {
    if (const auto end = noticeAutolinkEnd(prepared, p, 0)) {
      if (*end <= p + 7 || *end > prepared.size()) __builtin_trap();
      if (!noticeLinkOpenable(prepared.mid(p, *end - p))) __builtin_trap();
    }
  }
  if (!noticeRenderable(prepared)) return 0;
  static NoticeStyle style = NoticeStyle::plain();
  NoticeDocument doc;
  if (!buildNoticeDocument(doc, prepared, style)) return 0;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().isImageFormat()) __builtin_trap();
  doc.setTextWidth(320);
  (void)doc.size();
  if (doc.refusedLoads() != 0) __builtin_trap();
  return 0;
}
