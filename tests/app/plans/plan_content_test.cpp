// The plan description reader: the three forms, the HTML scanner's rows, and
// hostile panel text (entities that spell tags, unbalanced markup, huge input).
#include "plan_content.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Checks how a panel's free-form plan description becomes something a card can draw.
// parsePlanContent chooses the form: empty, a feature list from JSON, blocks from markup or
// unmarked text, or plain text as the last resort. parsePlanHtml and the small readers for icons,
// red and plain text are also tested alone, and planContentModel is checked for returning one
// model per description. Where whole rows are compared, rows() turns them into short strings, so a
// table can put input beside expected output. The later tests feed very large or broken input and
// hold the result to the size limits.
QString iconName(PlanIcon icon) {
  // Indexed by the enum's number, so the words must stand in the order of PlanIcon. An icon added
  // in the middle would shift the names after it, and one past the end would read outside the
  // array.
  static const char *names[] = {"payments", "globe",  "bolt",   "devices", "history", "speed",
                                "tv",       "shield", "cancel", "check",   "tag"};
  return QString::fromLatin1(names[static_cast<int>(icon)]);
}

// One row as a short text: "line[:icon][:red] a|*bold*|c", "header t/tag/p/r", "rule".
QStringList rows(const QList<PlanBlock> &blocks) {
  QStringList out;
  for (const PlanBlock &b : blocks) {
    if (const auto *l = std::get_if<PlanLine>(&b)) {
      QString s = QStringLiteral("line");
      if (l->icon) s += u':' + iconName(*l->icon);
      if (l->red) s += QStringLiteral(":red");
      QStringList spans;
      for (const PlanSpan &span : l->spans) spans << (span.bold ? u'*' + span.text + u'*' : span.text);
      // The blank after the prefix is written even with no span, so an icon on its own gives
      // "line:globe " with a space at the end.
      out << s + u' ' + spans.join(u'|');
    } else if (const auto *h = std::get_if<PlanHeader>(&b)) {
      out << QStringLiteral("header %1/%2/%3/%4").arg(h->title, h->tag, h->price, h->recommendation);
    } else {
      out << QStringLiteral("rule");
    }
  }
  return out;
}

struct HtmlCase {
  const char *name;
  const char *html;
  std::vector<const char *> expected;
};

TEST(PlanContentTest, HtmlFormsBecomeRows) {
  // Separators only divide: in the second case the doubled rule counts once and the last one goes.
  // Bold is nested: the stray closing b changes nothing, strong and b open two levels around y,
  // closing b leaves one, so z is still bold, and closing strong ends it before w. A tag spelled
  // with entities, even escaped twice, comes out as text.
  const HtmlCase cases[] = {
      {"text without markup is one line", "just words", {"line just words"}},
      {"rules: no leading, doubled or trailing separator",
       "<p>one</p><hr><hr/><p>two</p><hr>",
       {"line one", "rule", "line two"}},
      {"an empty coloured div leads and is dropped",
       R"(<div style="background: #eee"></div><p>after</p>)",
       {"line after"}},
      {"grey-line div between lines is a separator",
       R"(<p>a</p><div class="grey-line"> &nbsp; </div><p>b</p>)",
       {"line a", "rule", "line b"}},
      {"an empty div without a marker gives nothing", "<p>a</p><div></div><p>b</p>", {"line a", "line b"}},
      {"bold middle word keeps the inner blanks", "<p>fast <b>and</b> safe</p>", {"line fast |*and*| safe"}},
      {"nested bold and a stray closing never go below zero",
       "<p></b>x<strong><b>y</b>z</strong>w</p>",
       {"line x|*y*|*z*|w"}},
      {"br is a line break", "<p>a<br>b<br/>c</p>", {"line a\nb\nc"}},
      {"fa-times icon is cancel", R"(<p><i class="fas fa-times"></i> No P2P</p>)", {"line:cancel No P2P"}},
      {"fa-clock is history", R"(<p><i class="fa fa-clock"></i>30 days</p>)", {"line:history 30 days"}},
      {"fa-rocket is the bolt", R"(<li><span class='fa-rocket'></span>Fast</li>)", {"line:bolt Fast"}},
      {"fa-check and icon-star are the check",
       R"(<p><i class="fa-check"></i>a</p><p><i class="icon-star"></i>b</p>)",
       {"line:check a", "line:check b"}},
      {"only the first icon of a block counts",
       R"(<p><i class="fa-shield"></i><i class="fa-tv"></i>x</p>)",
       {"line:shield x"}},
      {"a class without an icon word is no icon", R"(<p><span class="note">x</span></p>)", {"line x"}},
      {"an icon alone still makes a line", R"(<p><i class="fa-globe"></i></p>)", {"line:globe "}},
      {"#ff0000 is red", R"(<p style="color:#ff0000">Hot</p>)", {"line:red Hot"}},
      {"#960000 is not red", R"(<p style="color: #960000">Warm</p>)", {"line Warm"}},
      {"a colour with more words is not red", R"(<p style="color: red !important">x</p>)", {"line x"}},
      {"background-color counts as a colour", R"(<p style="background-color: crimson">x</p>)", {"line:red x"}},
      {"a div of two paragraphs flattens", "<div><p>a</p><p>b</p></div>", {"line a", "line b"}},
      {"an unclosed paragraph runs on and holds the next", "<p>first<p>second</p>", {"line first", "line second"}},
      {"text around blocks becomes plain lines", "lead <p>mid</p> tail", {"line lead", "line mid", "line tail"}},
      {"headings, quotes and sections are plain rows",
       "<h2>Title</h2><blockquote>q</blockquote><section>s</section>",
       {"line Title", "line q", "line s"}},
      {"header after one paragraph",
       R"(<p>intro</p><div class="card subscription-container"><span class="subscription-text">Pro</span>)"
       R"(<text>HOT</text><div class='price-text'>¥30</div><p class="recommend-text">Best</p></div><p>after</p>)",
       {"line intro", "header Pro/HOT/¥30/Best", "line after"}},
      {"a header block with nothing in it stays a block",
       R"(<div class="subscription-container"><p>plain</p></div>)",
       {"line plain"}},
      {"noise is dropped: page frame, head, styles, scripts, comments, svg",
       "<!DOCTYPE html><html><head><title>T</title><meta charset=utf-8><link rel=x href=y>"
       "<style>p{color:red}</style></head><body><!-- note <p>hidden</p> -->"
       "<script>alert('<p>x</p>')</script><p>kept<svg viewBox='0 0 1 1'><p>no</p></svg></p></body></html>",
       {"line kept"}},
      {"an escaped tag stays text", "<p>&lt;b&gt;bold?&lt;/b&gt;</p>", {"line <b>bold?</b>"}},
      {"a doubly escaped tag shows as the tag's text",
       "<p>&amp;lt;script&amp;gt;x&amp;lt;/script&amp;gt;</p>",
       {"line <script>x</script>"}},
      {"unknown entities stay", "<p>&copy; &#60; &yen;9 &middot; a&hellip;</p>", {"line &copy; &#60; ￥9 · a…"}},
      {"a lone < and > are text", "<p>1 < 2 > 0</p>", {"line 1 < 2 > 0"}},
      {"an opening tag without > is text", "<p>x</p><p class=\"a", {"line x", "line <p class=\"a"}},
      {"an unclosed style swallows nothing", "<style>p{}<p>a</p>", {"line p{}", "line a"}},
  };
  for (const HtmlCase &c : cases) {
    QStringList expected;
    // UTF-8, not Latin-1, since the expected rows hold signs such as ¥ and ….
    for (const char *e : c.expected) expected << QString::fromUtf8(e);
    EXPECT_EQ(rows(parsePlanHtml(QString::fromUtf8(c.html))), expected) << c.name;
  }
}

TEST(PlanContentTest, IconWordsFollowTheTableOrder) {
  // The words overlap, so their order decides: fa-times contains "time" yet must give cancel,
  // while fa-time gives history. Trying "time" first would turn the cross into a clock. Case makes
  // no difference, as FA-ROCKET shows.
  const std::pair<const char *, PlanIcon> cases[] = {
      {"fa-yen-sign", PlanIcon::payments},
      {"fa-coins", PlanIcon::payments},
      {"fa-network-wired", PlanIcon::globe},
      {"fa-flash", PlanIcon::bolt},
      {"fa-user-friends", PlanIcon::devices},
      {"fa-calendar", PlanIcon::history},
      {"fa-time", PlanIcon::history},
      {"fa-times", PlanIcon::cancel},
      {"fa-tachometer-alt", PlanIcon::speedometer},
      {"fa-play-circle", PlanIcon::television},
      {"fa-lock", PlanIcon::shield},
      {"fa-ban", PlanIcon::cancel},
      {"fa-xmark", PlanIcon::cancel},
      {"fa-star", PlanIcon::check},
      {"FA-ROCKET", PlanIcon::bolt},
  };
  for (const auto &[value, icon] : cases) EXPECT_EQ(plan_content::iconFor(QString::fromLatin1(value)), icon) << value;
}

TEST(PlanContentTest, RedNeedsAStrongRedAlone) {
  // The edges are tight. A red of 0x97 = 151 passes and 0x96 = 150 does not; a green of 0x6e = 110
  // already spoils a full red. The short form #f00, rgb() and "red bold" are not taken as red, and
  // neither is an empty colour.
  const std::pair<const char *, bool> cases[] = {
      {R"(style="color:red")", true},        {R"(style="COLOR: OrangeRed;")", true},
      {R"(style="color:#ff0000")", true},    {R"(style="color:#970000")", true},
      {R"(style="color:#960000")", false},   {R"(style="color:#ff6e00")", false},
      {R"(style="color:#f00")", false},      {R"x(style="color:rgb(255,0,0)")x", false},
      {R"(style="color: red bold")", false}, {R"(style='font-weight:700')", false},
      {R"(style="color:")", false},
  };
  for (const auto &[attrs, red] : cases) EXPECT_EQ(plan_content::isRedish(QString::fromLatin1(attrs)), red) << attrs;
}

TEST(PlanContentTest, PlainTextCollapsesSpaceAndKeepsEscapedTags) {
  // The tabs and blanks between a and b shrink to one blank; the br, the newlines and the blanks
  // among them become one line break; two nbsp become one blank; both ends are trimmed.
  EXPECT_EQ(plan_content::plainText(u"  a \t\t b<br>\n \n  c&nbsp;&nbsp;d  "), QStringLiteral("a b\nc d"));
  EXPECT_EQ(plan_content::plainText(u"&amp;lt;i&amp;gt;"), QStringLiteral("<i>"));
  // A real tag leaves a blank in its place, so the words beside it do not run together.
  EXPECT_EQ(plan_content::plainText(u"<b>x</b>y"), QStringLiteral("x y"));
  EXPECT_EQ(plan_content::plainText(u"a<b"), QStringLiteral("a<b"));
}

TEST(PlanContentTest, FormIsChosenFeaturesHtmlOrPlain) {
  using Form = PlanContentModel::Form;
  {
    const PlanContentModel m = parsePlanContent(QStringLiteral("  \n "));
    EXPECT_EQ(m.form, Form::empty);
  }
  {
    // Entries are read leniently: the 7 is passed over, a support of 1 is not true and gives
    // false, and an object without a feature keeps its place with an empty text. Blanks around the
    // array do not matter.
    const PlanContentModel m = parsePlanContent(
        QStringLiteral(R"( [{"feature":"Netflix","support":true},7,{"feature":"BT","support":1},{"support":true}] )"));
    ASSERT_EQ(m.form, Form::features);
    const QList<PlanFeature> expected{
        {QStringLiteral("Netflix"), true}, {QStringLiteral("BT"), false}, {QString(), true}};
    EXPECT_EQ(m.features, expected);
  }
  // Arrays that are no feature list, among them a truncated and an empty one, are shown as one
  // line of text just as sent, so the card still has something to show.
  for (const char *notFeatures : {"[1, 2, 3]", R"([{"name":"x"},{"feature":"y"}])", "[{\"feature\": 1", "[]"}) {
    const PlanContentModel m = parsePlanContent(QString::fromLatin1(notFeatures));
    ASSERT_EQ(m.form, Form::blocks) << notFeatures;
    EXPECT_EQ(rows(m.blocks), QStringList{u"line " + QString::fromLatin1(notFeatures)}) << notFeatures;
  }
  {
    // Markup that yields no row falls back to its plain text.
    const PlanContentModel m = parsePlanContent(QStringLiteral("<p></p><hr>"));
    EXPECT_EQ(m.form, Form::plain);
    EXPECT_EQ(m.plain, QString());
  }
}

// A description shows its characters in the order the panel sent them:
// direction controls go from every form.
TEST(PlanContentTest, DirectionControlsAreDropped) {
  using Form = PlanContentModel::Form;
  // U+202E makes the text after it read right to left. Only the control goes; the letters keep
  // their stored order, which is why exe.nalP is expected and not its mirror image.
  const PlanContentModel features =
      parsePlanContent(QStringLiteral("[{\"feature\":\"\u202Eexe.nalP\",\"support\":true}]"));
  ASSERT_EQ(features.features.size(), 1);
  EXPECT_EQ(features.features[0].text, u"exe.nalP");
  const PlanContentModel html =
      parsePlanContent(QStringLiteral("<h1>\u2067Pro\u202E</h1><p><b>\u202Efast</b> lines\u202C</p>"));
  EXPECT_EQ(rows(html.blocks), QStringList({QStringLiteral("line Pro"), QStringLiteral("line *fast*| lines")}));
  const PlanContentModel text = parsePlanContent(QStringLiteral("\u202Dplain\u2069 text"));
  EXPECT_EQ(rows(text.blocks), QStringList{QStringLiteral("line plain text")});

  // Controls alone, or around blanks, leave nothing to show: no empty row, no
  // untrimmed text, no rule left dangling.
  const struct {
    QString content;
    Form form;
    QStringList rows;
    QString plain;
  } bare[] = {
      {QStringLiteral("\u2069"), Form::empty, {}, {}},
      {QStringLiteral(" \u2067 \n\u202E "), Form::empty, {}, {}},
      {QStringLiteral("<p>\u2066</p><hr><p>kept</p>"), Form::blocks, {QStringLiteral("line kept")}, {}},
      {QStringLiteral("<p>kept</p>\u2069<hr>\u202A"), Form::blocks, {QStringLiteral("line kept")}, {}},
      {QStringLiteral("<p></p>a \u2069"), Form::blocks, {QStringLiteral("line a")}, {}},
  };
  // The last case shows why controls must go before trimming: with one still at the end, the blank
  // before it would survive. Likewise a paragraph holding only a control has to count as empty, or
  // the rule after it would no longer be a leading separator and would stay.
  for (const auto &c : bare) {
    const PlanContentModel m = parsePlanContent(c.content);
    EXPECT_EQ(m.form, c.form) << qPrintable(c.content);
    EXPECT_EQ(rows(m.blocks), c.rows) << qPrintable(c.content);
    EXPECT_EQ(m.plain, c.plain) << qPrintable(c.content);
  }
}

TEST(PlanContentTest, ParsedOncePerDescription) {
  clearPlanContentCacheForTesting();
  const QString a = QStringLiteral("<p>a</p>");
  const auto first = planContentModel(a);
  // Addresses are compared, not contents: an equal text has to give back the very model made
  // before, and another text a different one.
  EXPECT_EQ(planContentModel(QString(a)).get(), first.get());
  EXPECT_NE(planContentModel(QStringLiteral("<p>b</p>")).get(), first.get());
}

// Hostile descriptions end, and fast: every one below is quadratic or worse
// (or overflows the stack) when the scanner is written the obvious way.
TEST(PlanContentTest, HostileDescriptionsStayBounded) {
  const qsizetype mb = 1024 * 1024;
  // Adds whole units until the length reaches `mb`, counted in UTF-16 units, so a result may run
  // over by less than one unit.
  const auto repeat = [mb](const char *unit) {
    QString s;
    const QString u = QString::fromLatin1(unit);
    while (s.size() < mb) s += u;
    return s;
  };
  const QString cases[] = {
      repeat("<p>"),                      // unclosed blocks nested a million deep
      QString(QStringLiteral("<div>")).repeated(20000) + QString(QStringLiteral("</div>")).repeated(20000),
      repeat("<svg"),                     // openers without ">"
      repeat("<svg>"),                    // openers without a closer
      repeat("<!--"),
      repeat("<meta"),
      repeat("<b class=\"price-text\">"),
      QStringLiteral("<div class=\"subscription-container\">") + repeat("<span class=\"price-text\">"),
      repeat("&amp;lt;p&amp;gt;"),
      repeat("\r"),
      repeat("<p style=\"color color color"),
      QStringLiteral("[") + repeat("["),
      repeat("<p>x</p><hr>"),
  };
  // Nothing about the result is checked: coming back at all, without using up time or stack, is
  // the test.
  for (const QString &c : cases) {
    const PlanContentModel m = parsePlanContent(c);
    (void)m;
  }
  // A cut description keeps a valid last character.
  QString surrogates;
  while (surrogates.size() < kPlanContentMaxChars + 10) surrogates += QStringLiteral("😀");
  // The leading x moves each emoji, two units long, to an odd offset. A cut at an even length then
  // falls between the halves of a pair and would leave a lone high surrogate at the end.
  const PlanContentModel m = parsePlanContent(u'x' + surrogates);
  ASSERT_EQ(m.form, PlanContentModel::Form::blocks);
  const QString text = std::get<PlanLine>(m.blocks.first()).text();
  EXPECT_FALSE(text.back().isHighSurrogate());
  EXPECT_LE(text.size(), kPlanContentMaxChars);

  // Lone surrogates are replaced, not matched as broken UTF-16.
  const QString broken = QStringLiteral("<p>a") + QChar(0xD800) + QStringLiteral("b</p><p>") + QChar(0xDC00) + u'>';
  // Each lone half becomes one U+FFFD and the text around it survives, including the stray closing
  // bracket of the second paragraph.
  EXPECT_EQ(rows(parsePlanHtml(broken)),
            (QStringList{QStringLiteral("line a\uFFFDb"), QStringLiteral("line \uFFFD>")}));
}

// A card lays out what a person reads: at most 20 rows of at most 300
// characters, whatever the panel sent.
TEST(PlanContentTest, WhatACardLaysOutIsCapped) {
  QString paragraphs, features = QStringLiteral("["), words;
  for (int i = 0; i < 100; ++i) {
    // Each row is longer than a line may be and is followed by a separator, and a hundred of them
    // exceed the row limit, so one input tests both caps.
    paragraphs += QStringLiteral("<p>row %1 ").arg(i) + QString(500, u'x') + QStringLiteral("</p><hr>");
    features += QStringLiteral("{\"feature\":\"%1 %2\",\"support\":true},").arg(i).arg(QString(500, u'y'));
  }
  // The last entry has no comma after it, which keeps the array valid JSON after the commas
  // written in the loop.
  features += QStringLiteral("{\"feature\":\"end\"}]");
  while (words.size() < 5000) words += QStringLiteral("word ");

  const PlanContentModel blocks = parsePlanContent(paragraphs);
  ASSERT_EQ(blocks.form, PlanContentModel::Form::blocks);
  // Lines and separators alternate, so the first 20 rows are ten lines and ten separators. The
  // twentieth is a separator and is dropped, which leaves 19.
  EXPECT_EQ(blocks.blocks.size(), kPlanContentMaxRows - 1);  // no separator ends the card
  const QString line = std::get<PlanLine>(blocks.blocks.first()).text();
  // The ellipsis counts towards the limit: 299 characters of text and the … make 300.
  EXPECT_EQ(line.size(), kPlanContentMaxLineChars);
  EXPECT_TRUE(line.startsWith(u"row 0 x") && line.endsWith(u"x…"));

  const PlanContentModel list = parsePlanContent(features);
  ASSERT_EQ(list.form, PlanContentModel::Form::features);
  EXPECT_EQ(list.features.size(), kPlanContentMaxRows);
  EXPECT_EQ(list.features.first().text.size(), kPlanContentMaxLineChars);

  // Text without markup is one row, cut like any other.
  const PlanContentModel plain = parsePlanContent(words);
  ASSERT_EQ(plain.form, PlanContentModel::Form::blocks);
  ASSERT_EQ(plain.blocks.size(), 1);
  EXPECT_EQ(std::get<PlanLine>(plain.blocks.first()).text().size(), kPlanContentMaxLineChars);
}

TEST(PlanContentTest, DeepNestingReadsAsOneLine) {
  QString html;
  // Goes five levels past the nesting limit and closes none of them. The paragraph inside has to
  // come out once, neither lost nor repeated for each level.
  for (int i = 0; i < kPlanContentMaxNesting + 5; ++i) html += QStringLiteral("<div>");
  html += QStringLiteral("<p>deep</p>");
  EXPECT_EQ(rows(parsePlanHtml(html)), QStringList{QStringLiteral("line deep")});
}

}  // namespace
}  // namespace quillon
