// The notice Markdown pipeline on the built document, never on pixels: the
// safety caps at their limits, the HTML test, the bare-address rule at its
// boundaries (UTF-16 units), the plain-text titles, every construct the
// renderer builds, and hostile input.
#include "home/notice_markdown.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <gtest/gtest.h>

#include <vector>

using namespace Qt::StringLiterals;

namespace quillon {
namespace {

// The length of the result is n times the UTF-16 length of s, not its number of characters: 15000
// of one emoji make 30000 units.
QString rep(QStringView s, int n) { return s.toString().repeated(n); }

// ---------------------------------------------------------------- caps

struct SafeCase {
  // Shown when the case fails, as the texts are too long to print.
  const char *name;
  QString text;
  bool safe;
};

// Each text sits on one cap while staying clear of the others, so a wrong answer points to a
// single rule. The blanks in "ab " keep runs at two characters while the length reaches 3 × 10000
// = 30000. The 15000 emoji pass without a blank, so the run cap counts ASCII only. 2000 times "~ *
// " makes 4000 marks, and the "[" after them is the 4001st.
TEST(NoticeSafety, EachCapAtAndPastItsLimit) {
  const std::vector<SafeCase> cases = {
      {"30000 units", rep(u"ab ", 10000), true},
      {"30001 units", rep(u"ab ", 10000) + u'x', false},
      {"CJK counts in units, 30001", rep(u"中", 30001), false},
      {"a surrogate pair is two units", rep(u"😀", 15000), true},
      {"a surrogate pair is two units, one over", rep(u"😀", 15000) + u'x', false},
      {"ASCII run of 1000", rep(u"a", 1000), true},
      {"ASCII run of 1001", rep(u"a", 1001), false},
      {"a blank breaks the run", rep(u"a", 1000) + u' ' + rep(u"a", 1000), true},
      {"30000 characters of one token", rep(u"x", 30000), false},
      {"32 nested [", rep(u"[", 32) + rep(u"]", 32), true},
      {"33 nested [", rep(u"[", 33) + rep(u"]", 33), false},
      {"closed brackets do not nest", rep(u"[] ", 100), true},
      {"4000 marks", rep(u"_ ", 4000), true},
      {"4001 underscores", rep(u"_ ", 4001), false},
      {"tildes and stars count too", rep(u"~ * ", 2000) + u"[", false},
      {"nesting 12", rep(u"> ", 12) + u"x", true},
      {"13 block-quote markers", rep(u"> ", 13) + u"x", false},
      {"13 on a later line", QStringLiteral("ok\n") + rep(u"- ", 13) + u"x", false},
  };
  for (const SafeCase &c : cases) EXPECT_EQ(noticeMarkdownSafe(c.text), c.safe) << c.name;
}

// The count covers quote, bullet and number markers at the start of a line, mixed in whatever
// order. 13 is the answer for too much leading blank space because it is one past the nesting cap
// of 12, so such a line fails the same check. The last case has 61 blanks and no marker at all.
TEST(NoticeSafety, LeadingNesting) {
  const std::vector<std::pair<QString, int>> cases = {
      {QStringLiteral("plain"), 0},
      {QStringLiteral("> > quote"), 2},
      {QStringLiteral("- * + item"), 3},
      {QStringLiteral("-item"), 0},  // a marker needs a blank after it
      {QStringLiteral("-"), 1},      // ... or the end of the line
      {QStringLiteral("1. 2) x"), 2},
      {QStringLiteral("123456789. x"), 1},
      {QStringLiteral("1234567890. x"), 0},  // ten digits are no marker
      {QStringLiteral("1.x"), 0},
      {QStringLiteral(">\t> 3.\t- x"), 4},
      {QString(48, u' ') + u'>', 1},
      {QString(49, u' ') + u'>', 13},  // past 48 blanks: over the limit at once
      {QString(30, u' ') + u'\t' + QString(30, u' '), 13},
  };
  for (const auto &[line, nesting] : cases) EXPECT_EQ(_leadingNesting(line), nesting) << line.toStdString();
}

// ---------------------------------------------------------------- HTML

TEST(NoticeHtml, TagsOutsideCodeOnly) {
  // Code hides a tag only when it is properly closed: an unclosed backtick hides nothing, and a
  // fence opened with tildes runs past a line of backticks. A false "no" would let raw HTML
  // through to the renderer, while a false "yes" would keep an ordinary notice from being
  // rendered.
  const std::vector<std::pair<QString, bool>> cases = {
      {QStringLiteral("Hello <b>world</b>"), true},
      {QStringLiteral("<br/>"), true},
      {QStringLiteral("<img src=\"file:///etc/hostname\">"), true},
      {QStringLiteral("a <!-- note --> b"), true},
      {QStringLiteral("<!DOCTYPE html>"), true},
      {QStringLiteral("<![CDATA[x]]>"), true},
      {QStringLiteral("<?xml version=\"1.0\"?>"), true},
      {QStringLiteral("1 < 2 and 3 > 2"), false},
      {QStringLiteral("<https://example.com>"), false},  // an autolink, not a tag
      {QStringLiteral("use `<b>` for bold"), false},
      {QStringLiteral("use ``a `<b>` b`` here"), true},  // a span holds no backtick
      {QStringLiteral("```\n<div>\n```\nafter"), false},
      {QStringLiteral("  ~~~~\n<div>\n  ~~~~"), false},
      {QStringLiteral("```\n<div>\n```\n<p>after</p>"), true},
      {QStringLiteral("~~~\n```\n<div>\n~~~"), false},  // only its own marker ends a fence
      {QStringLiteral("`unclosed <b>"), true},
  };
  for (const auto &[text, html] : cases) EXPECT_EQ(isHtmlNotice(text), html) << text.toStdString();
}

// ---------------------------------------------------------------- bare addresses

struct LinkCase {
  const char *name;
  QString source;
  // Where the scheme starts in source.
  qsizetype at;
  // One past the last unit that belongs to the address, or empty when no link starts at that
  // place.
  std::optional<qsizetype> end;  // UTF-16 units
};

TEST(NoticeAutolink, Boundaries) {
  // The scheme starts at 4 and the "))" at 20. The first ")" closes the "(" inside the address and
  // is kept, so the end is 21; the second ")" and the stop are left out.
  const QString paren = QStringLiteral("see https://a.b/x_(y)).");
  const std::vector<LinkCase> cases = {
      {"balanced pair kept, extra ) and stop dropped", paren, 4, paren.indexOf(u"))") + 1},
      {"case of the scheme", QStringLiteral("HTTPS://Ex.com/a"), 0, 16},
      {"http", QStringLiteral("http://a.b"), 0, 10},
      {"after a letter", QStringLiteral("xhttps://a.b"), 1, std::nullopt},
      {"after a digit", QStringLiteral("1https://a.b"), 1, std::nullopt},
      {"after punctuation", QStringLiteral("(https://a.b)"), 1, 12},
      {"CJK ends it", QStringLiteral("https://a.b/路径"), 0, 12},
      {"full-width punctuation ends it", QStringLiteral("https://a.b/x，好"), 0, 13},
      {"ideographic space ends it", QStringLiteral("https://a.b/x\u3000y"), 0, 13},
      {"Hangul ends it", QStringLiteral("https://a.b/한"), 0, 12},
      {"non-BMP letters do not end it", QStringLiteral("https://a.b/😀x y"), 0, 15},
      {"inside an unclosed [", QStringLiteral("[https://a.b"), 1, std::nullopt},
      {"after a closed [ ]", QStringLiteral("[x] https://a.b"), 4, 15},
      {"trailing punctuation trimmed", QStringLiteral("https://a.b/c?!.,:*_~'\""), 0, 13},
      {"] at depth 0 stops", QStringLiteral("https://a.b/c]d"), 0, 13},
      {"[ ] inside kept", QStringLiteral("https://a.b/c[d]"), 0, 16},
      {"no host", QStringLiteral("https://"), 0, std::nullopt},
      {"no host after trimming", QStringLiteral("https://..."), 0, std::nullopt},
      {"a stop right after the scheme", QStringLiteral("https:// a"), 0, std::nullopt},
      {"another scheme", QStringLiteral("ftp://a.b"), 0, std::nullopt},
      {"quote and backtick stop", QStringLiteral("https://a.b/c`d"), 0, 13},
  };
  // The last argument is where the scope starts. With 0, an open "[" anywhere before the address
  // counts against it.
  for (const LinkCase &c : cases) EXPECT_EQ(noticeAutolinkEnd(c.source, c.at, 0), c.end) << c.name;
  // A scope start past an unclosed "[" forgets it.
  EXPECT_EQ(noticeAutolinkEnd(QStringLiteral("[ https://a.b"), 2, 1), 13);
}

TEST(NoticeAutolink, OnlyWebUrlsWithAHostOpen) {
  // Blanks around the address and capitals in it do no harm.
  for (const char *ok : {"https://a.b", "http://a.b/x?y#z", " https://a.b ", "HTTPS://A.B"})
    EXPECT_TRUE(noticeLinkOpenable(QString::fromUtf8(ok))) << ok;
  for (const char *no : {"javascript:alert(1)", "file:///etc/hostname", "qrc:/assets/x.png", "mailto:a@b.c",
                         "quillon://pay", "https://", "http:///path", "//a.b/x", "data:text/html,hi", ""})
    EXPECT_FALSE(noticeLinkOpenable(QString::fromUtf8(no))) << no;
}

// ---------------------------------------------------------------- titles

TEST(NoticePlainText, Titles) {
  // A title is a single line, so paragraph ends, list items and each kind of line break become one
  // blank. Known entities are decoded and an unknown one stays as written. An image leaves its
  // alternative text here, unlike in the built document. The last case breaks the run cap with
  // 1001 letters, so even its ** stays.
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("**Big** news"), QStringLiteral("Big news")},
      {QStringLiteral("# Title\n\n- one\n- two"), QStringLiteral("Title one two")},
      {QStringLiteral("a\r\nb\rc"), QStringLiteral("a b c")},
      {QStringLiteral("~~old~~ new"), QStringLiteral("old new")},
      {QStringLiteral("![logo](https://x.y/l.png) text"), QStringLiteral("logo text")},
      {QStringLiteral("[site](https://a.b) & `code`"), QStringLiteral("site & code")},
      {QStringLiteral("Tom &amp; Jerry &#x4E2D; &nosuch;"), QStringLiteral("Tom & Jerry 中 &nosuch;")},
      {QStringLiteral("   \n\t  "), QString()},
      // Unsafe text is taken as it stands.
      {QStringLiteral("**x** ") + rep(u"a", 1001), QStringLiteral("**x** ") + rep(u"a", 1001)},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(noticePlainText(in), out) << in.left(40).toStdString();
  // Only the first 2000 units are read, and a cut pair is dropped.
  EXPECT_EQ(noticePlainText(rep(u"abc ", 1000)).size(), 1999);
  // The 4000 units above are cut to 2000, which end in a blank that is trimmed away, hence 1999.
  // Here the cut falls between the two halves of the emoji, and the lone first half must not stay.
  EXPECT_EQ(noticePlainText(QString(1999, u'a') + QStringLiteral("😀")), QString(1999, u'a'));
}

// ---------------------------------------------------------------- the document

struct Span {
  // One text fragment, that is a stretch of a block with a single character format. Both fields
  // are copies, so a Span may outlive its document.
  QString text;
  QTextCharFormat format;
};

// Runs the same two steps for each test, preparing the Markdown and then building the document in
// the plain style, and gives readers for the result. It owns the document. The blocks it returns
// are handles into that document and must not be used after it is gone; spans and links are
// copies.
class Built {
 public:
  explicit Built(const QString &markdown) : doc_(new NoticeDocument) {
    // The source has to pass through prepareNoticeMarkdown first, so the tests see both steps
    // together.
    ok_ = buildNoticeDocument(*doc_, prepareNoticeMarkdown(markdown), NoticeStyle::plain());
  }
  ~Built() { delete doc_; }
  bool ok() const { return ok_; }
  NoticeDocument &doc() const { return *doc_; }
  QList<QTextBlock> blocks() const {
    QList<QTextBlock> out;
    for (QTextBlock b = doc_->begin(); b.isValid(); b = b.next()) out.append(b);
    return out;
  }
  QList<Span> spans() const {
    QList<Span> out;
    for (const QTextBlock &b : blocks())
      for (auto it = b.begin(); !it.atEnd(); ++it) out.append({it.fragment().text(), it.fragment().charFormat()});
    return out;
  }
  // Each link: its text's start and end in the document (UTF-16) and its target.
  struct Link {
    // Half open: the text runs from `from` up to but not including `to`.
    int from;
    int to;
    QString href;
    bool operator==(const Link &) const = default;
  };
  // Gives links as a reader sees them, not as the document stores them. A link whose text changes
  // format is stored as several fragments, which are joined here.
  QList<Link> links() const {
    QList<Link> out;
    for (const QTextBlock &b : blocks())
      for (auto it = b.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        if (!f.charFormat().isAnchor()) continue;
        const QString href = f.charFormat().anchorHref();
        // Only touching fragments with the same target are joined. Two links to one address with
        // text between them stay two, and the separator between blocks takes up a position, so
        // links in different blocks never touch.
        if (!out.isEmpty() && out.back().to == f.position() && out.back().href == href) {
          out.back().to = f.position() + f.length();
        } else {
          out.append({f.position(), f.position() + f.length(), href});
        }
      }
    return out;
  }
  // Takes the first span that contains the text, so the text should occur in no earlier span. When
  // none does, the failure is recorded and an empty span returned, so the test goes on to its
  // other checks.
  Span spanOf(const QString &text) const {
    for (const Span &s : spans())
      if (s.text.contains(text)) return s;
    ADD_FAILURE() << "no span holds " << text.toStdString();
    return {};
  }

 private:
  NoticeDocument *doc_;
  bool ok_ = false;
};

TEST(NoticeDocument, Paragraphs) {
  Built d(QStringLiteral("first line\nsame paragraph\n\nsecond"));
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.blocks().size(), 2);
  // A single line break inside a paragraph is kept as a line break.
  EXPECT_EQ(d.blocks()[0].text(), QStringLiteral("first line\u2028same paragraph"));
  // The space between paragraphs belongs to the later one, so the first block has none and the
  // notice starts at the very top.
  EXPECT_EQ(d.blocks()[0].blockFormat().topMargin(), 0);
  EXPECT_EQ(d.blocks()[1].blockFormat().topMargin(), 8);
  // 21.7, set as a fixed height and not as a percentage, so the type is checked as well as the
  // number.
  EXPECT_DOUBLE_EQ(d.blocks()[1].blockFormat().lineHeight(), 14 * 1.55);
  EXPECT_EQ(d.blocks()[1].blockFormat().lineHeightType(), QTextBlockFormat::FixedHeight);
}

// Direction controls the panel wrote, as characters or as entities, never
// reorder what the notice shows; a link keeps its text and its target.
TEST(NoticeDocument, DirectionControlsAreDropped) {
  // The controls come raw, as a hexadecimal entity and as decimal ones (8294 and 8297 are U+2066
  // and U+2069). Removing only raw characters from the source would miss the entities, which turn
  // into controls when they are decoded. One raw control stands inside the link's text to show
  // that the link survives.
  Built d(QStringLiteral("**\u202Eexe.nalP** &#x202E;abc &#8294;x&#8297; [\u202Blink](https://example.com/a)"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.doc().toPlainText(), QStringLiteral("exe.nalP abc x link"));
  EXPECT_EQ(d.spanOf(QStringLiteral("exe.nalP")).format.fontWeight(), 700);
  ASSERT_EQ(d.links().size(), 1);
  EXPECT_EQ(d.links()[0].href, QStringLiteral("https://example.com/a"));
  // There is only one block, so document positions can be used directly as offsets into the plain
  // text.
  EXPECT_EQ(d.doc().toPlainText().mid(d.links()[0].from, d.links()[0].to - d.links()[0].from), u"link");
}

TEST(NoticeDocument, InlineStyles) {
  Built d(QStringLiteral("**strong** *em* ~~gone~~ ~one~ mid~~dle~~word `code`"));
  EXPECT_EQ(d.spanOf(QStringLiteral("strong")).format.fontWeight(), 700);
  EXPECT_EQ(d.spanOf(QStringLiteral("strong")).format.foreground().color(), NoticeStyle::plain().ink);
  EXPECT_TRUE(d.spanOf(QStringLiteral("em")).format.fontItalic());
  EXPECT_TRUE(d.spanOf(QStringLiteral("gone")).format.fontStrikeOut());
  EXPECT_TRUE(d.spanOf(QStringLiteral("one")).format.fontStrikeOut());
  EXPECT_TRUE(d.spanOf(QStringLiteral("dle")).format.fontStrikeOut());
  const QTextCharFormat code = d.spanOf(QStringLiteral("code")).format;
  EXPECT_TRUE(code.font().families().contains(QStringLiteral("monospace")));
  // A near match, since a colour stores its alpha as a rounded whole number.
  EXPECT_NEAR(code.background().color().alphaF(), 0.07, 0.01);
  // The markers are gone from the text, and a strike in the middle of a word adds no gaps.
  EXPECT_EQ(d.blocks()[0].text(), QStringLiteral("strong em gone one middleword code"));
}

TEST(NoticeDocument, HeadingsListsQuotesCodeAndRules) {
  Built d(
      QStringLiteral("# One\n###### Six\n\n- a\n- b\n  1. inner\n\n3. three\n4. four\n\n"
                     "> quoted\n> > deeper\n\n```js\nlet x = 1;\n\nx++\n```\n\n---\n\n    indented"));
  ASSERT_TRUE(d.ok());
  QStringList texts;
  for (const QTextBlock &b : d.blocks()) texts << b.text();
  // A code block is one block whatever its number of lines: its line ends become U+2028, and its
  // blank line shows as two in a row. The empty string is the rule.
  EXPECT_EQ(texts, (QStringList{u"One"_s, u"Six"_s, u"a"_s, u"b"_s, u"inner"_s, u"three"_s, u"four"_s, u"quoted"_s,
                                u"deeper"_s, u"let x = 1;\u2028\u2028x++"_s, QString(), u"indented"_s}));
  // Same order as the texts above, so b[2] is "a", b[4] "inner" and b[7] "quoted".
  const QList<QTextBlock> b = d.blocks();
  EXPECT_EQ(b[0].blockFormat().property(notice_prop::kHeading).toInt(), 1);
  EXPECT_EQ(b[0].begin().fragment().charFormat().fontWeight(), 800);
  EXPECT_EQ(b[1].blockFormat().property(notice_prop::kHeading).toInt(), 6);
  // List markers, indents by depth, numbers from the list's start.
  EXPECT_EQ(b[2].blockFormat().property(notice_prop::kListMark).toString(), QStringLiteral("•"));
  // 22 for each level of list: "a" stands at 22 and "inner", one level deeper, at 44.
  EXPECT_EQ(b[2].blockFormat().leftMargin(), 22);
  EXPECT_EQ(b[4].blockFormat().property(notice_prop::kListMark).toString(), QStringLiteral("1."));
  EXPECT_EQ(b[4].blockFormat().leftMargin(), 44);
  // The list keeps the number the source starts with; counting from 1 would give "1." and "2."
  // here.
  EXPECT_EQ(b[5].blockFormat().property(notice_prop::kListMark).toString(), QStringLiteral("3."));
  EXPECT_EQ(b[6].blockFormat().property(notice_prop::kListMark).toString(), QStringLiteral("4."));
  // Quote bars: one, then two.
  EXPECT_EQ(b[7].blockFormat().property(notice_prop::kQuoteBars).toList().size(), 1);
  EXPECT_EQ(b[8].blockFormat().property(notice_prop::kQuoteBars).toList().size(), 2);
  EXPECT_EQ(b[8].blockFormat().leftMargin(), 26);
  EXPECT_TRUE(b[9].blockFormat().boolProperty(notice_prop::kCodeBox));
  EXPECT_TRUE(b[10].blockFormat().boolProperty(notice_prop::kRule));
  // Code by indent gets the same box as fenced code.
  EXPECT_TRUE(b[11].blockFormat().boolProperty(notice_prop::kCodeBox));
  // Nothing in code is a link or emphasis.
  EXPECT_TRUE(d.links().isEmpty());
}

TEST(NoticeDocument, LinksExplicitAndBare) {
  const QString md = QStringLiteral(
      "[site](https://a.b/s) see https://x.y/p_(q)). 中https://c.d/路 [https://no.link "
      "<https://angle.c> `https://code.c`");
  Built d(md);
  const QString text = d.blocks()[0].text();
  // Offsets in the first block equal document positions, so they can be compared with what links()
  // returns.
  const auto at = [&](QStringView s) { return int(text.indexOf(s)); };
  const QList<Built::Link> expected = {
      {at(u"site"), at(u"site") + 4, QStringLiteral("https://a.b/s")},
      {at(u"https://x.y"), at(u"https://x.y") + 17, QStringLiteral("https://x.y/p_(q)")},
      {at(u"https://c.d"), at(u"https://c.d") + 12, QStringLiteral("https://c.d/")},
      {at(u"https://angle.c"), at(u"https://angle.c") + 15, QStringLiteral("https://angle.c")},
  };
  // The whole list is compared, so one link too many fails as surely as one missing.
  EXPECT_EQ(d.links(), expected);
  const QTextCharFormat link = d.spanOf(QStringLiteral("site")).format;
  EXPECT_TRUE(link.fontUnderline());
  EXPECT_EQ(link.foreground().color(), NoticeStyle::plain().accent);
  EXPECT_NEAR(link.underlineColor().alphaF(), 0.55, 0.01);
}

TEST(NoticeDocument, BareAddressCountedInUtf16Units) {
  // Astral characters before and inside the address move every position by two.
  Built d(QStringLiteral("😀😀 https://a.b/😀?q=1. next"));
  const QList<Built::Link> links = d.links();
  ASSERT_EQ(links.size(), 1);
  EXPECT_EQ(links[0].from, 5);
  EXPECT_EQ(links[0].to, 5 + 18);
  EXPECT_EQ(links[0].href, QStringLiteral("https://a.b/😀?q=1"));
}

TEST(NoticeDocument, BareAddressThroughEmphasis) {
  // The address is cut from the source; the parser's spans inside it stay linked.
  Built d(QStringLiteral("go https://a.b/**x**y now"));
  const QList<Built::Link> links = d.links();
  ASSERT_FALSE(links.isEmpty());
  // The target keeps the asterisks although the shown text loses them.
  EXPECT_EQ(links[0].href, QStringLiteral("https://a.b/**x**y"));
  // The y is the last letter of the address and occurs nowhere after it, so finding one past the
  // last link would mean that the link broke off at the emphasis.
  EXPECT_FALSE(d.blocks()[0].text().mid(links.back().to).contains(u'y'));
}

TEST(NoticeDocument, HostileInputBuildsNothingThatLoads) {
  const std::vector<QString> hostile = {
      QStringLiteral("![x](file:///etc/hostname) ![y](qrc:/assets/brand_config.json) ![z](https://evil.example/t.png)"),
      QStringLiteral("[a](javascript:alert(1)) [b](file:///etc/passwd) [c](data:text/html,hi)"),
      QStringLiteral("<img src=x onerror=alert(1)> <script>alert(1)</script>"),
      QStringLiteral("&lt;b&gt;not bold&lt;/b&gt;"),
  };
  // Each input gets a document of its own, so the count of refused loads starts at zero every
  // time.
  for (const QString &md : hostile) {
    Built d(md);
    ASSERT_TRUE(d.ok());
    for (const Span &s : d.spans()) {
      EXPECT_FALSE(s.format.isImageFormat()) << md.toStdString();
      if (s.format.isAnchor()) {
        // An anchor with a bad target may remain in the document; what counts is that the check
        // made before opening it says no.
        EXPECT_FALSE(noticeLinkOpenable(s.format.anchorHref())) << md.toStdString();
      }
    }
    // Layout and drawing never ask for a resource.
    d.doc().setTextWidth(300);
    (void)d.doc().size();
    // Must be read before the direct request below, which is refused and raises the count to 1.
    // That second reading proves that the counter works and that the zero means something.
    EXPECT_EQ(d.doc().refusedLoads(), 0);
    EXPECT_FALSE(
        d.doc().resource(QTextDocument::ImageResource, QUrl(QStringLiteral("file:///etc/hostname"))).isValid());
    EXPECT_EQ(d.doc().refusedLoads(), 1);
  }
  // Images show nothing, not even their alternative text; raw HTML is text.
  EXPECT_EQ(Built(hostile[0]).blocks()[0].text().trimmed(), QString());
  // The entities are decoded to text after tags have been looked for, so the reader sees the
  // characters and nothing turns bold.
  EXPECT_EQ(Built(hostile[3]).blocks()[0].text(), QStringLiteral("<b>not bold</b>"));
  // And the dialog never renders HTML-looking content at all.
  EXPECT_FALSE(noticeRenderable(hostile[2]));
}

TEST(NoticeDocument, DeepAndLargeInputStaysBounded) {
  // Several limits at once in one text: 12 quote markers and 32 open brackets, both exactly at
  // their caps, and 2000 stars, which are well within the 4000 marks.
  const QString deep = rep(u"> ", 12) + rep(u"- ", 0) + QStringLiteral("deep") + u'\n' + rep(u"[", 32) + u'x' +
                       rep(u"]", 32) + u'\n' + rep(u"*a* ", 1000);
  ASSERT_TRUE(noticeRenderable(deep));
  Built d(deep);
  ASSERT_TRUE(d.ok());
  // All twelve levels must reach the first block; a renderer that stopped earlier would show fewer
  // bars.
  EXPECT_EQ(d.blocks()[0].blockFormat().property(notice_prop::kQuoteBars).toList().size(), 12);
  // The largest text that passes renders too.
  QString big;
  while (big.size() + 12 <= kNoticeMaxUnits) big += QStringLiteral("lorem ipsum\n");
  // The loop adds whole lines of 12 units while they fit, so the text ends less than one line
  // short of kNoticeMaxUnits. Its blanks and line ends keep it clear of the run cap.
  ASSERT_TRUE(noticeRenderable(big));
  EXPECT_TRUE(Built(big).ok());
}

}  // namespace
}  // namespace quillon
