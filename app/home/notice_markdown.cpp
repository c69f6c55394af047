/*
 * Turns Markdown notices into a QTextDocument or into one line of plain text, with md4c as the
 * parser, and decides which notices can be shown that way. prepareNoticeMarkdown settles the line
 * ends, noticeRenderable applies caps, a trial parse and a test for HTML, and buildNoticeDocument
 * parses again with DocBuilder receiving the events. DocBuilder keeps a stack of open quotes,
 * lists and items and counters for open spans, from which each block and character format is
 * derived. Since md4c reports UTF-8 pointers, Utf8Source maps them back to the original string,
 * where bare web addresses are looked for.
 */
#include "home/notice_markdown.h"

#include "model_text.h"

#include <md4c.h>

#include <QFontMetricsF>
#include <QHash>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextOption>
#include <QUrl>
#include <QVariantList>

#include <vector>

namespace quillon {

namespace {

// With raw HTML switched off, tags come through as ordinary text. md4c's own detection of bare
// addresses is not switched on either; autolinkRun does that under the rules of noticeAutolinkEnd.
constexpr unsigned kParseFlags = MD_FLAG_STRIKETHROUGH | MD_FLAG_NOHTML;

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// ---------------------------------------------------------------- UTF-8 with offset maps

// md4c reads UTF-8 and reports pointers into it; the rules count UTF-16 units.
// Encoding ourselves keeps both maps exact (a lone surrogate becomes U+FFFD).
struct Utf8Source {
  QByteArray bytes;
  // Each byte maps to the first unit of its character. For "aé€", of 1, 2 and 3 bytes, this is 0 1
  // 1 2 2 2 3 and unitToByte is 0 1 3 6; the last entry of each stands for the end.
  std::vector<qsizetype> byteToUnit;  // bytes.size() + 1 entries
  std::vector<qsizetype> unitToByte;  // text.size() + 1 entries

  explicit Utf8Source(QStringView text) {
    // Three bytes per unit is the most that can occur: a surrogate pair takes four bytes, but for
    // two units.
    bytes.reserve(text.size() * 3);
    byteToUnit.reserve(text.size() * 3 + 1);
    unitToByte.assign(text.size() + 1, 0);
    // Appends one character and extends both maps with it. Both units of a surrogate pair point to
    // the same first byte.
    auto put = [&](char32_t cp, qsizetype unit, int units) {
      const qsizetype at = bytes.size();
      for (int i = 0; i < units; ++i) unitToByte[unit + i] = at;
      char b[4];
      int n;
      if (cp < 0x80) {
        b[0] = char(cp);
        n = 1;
      } else if (cp < 0x800) {
        b[0] = char(0xC0 | (cp >> 6));
        b[1] = char(0x80 | (cp & 0x3F));
        n = 2;
      } else if (cp < 0x10000) {
        b[0] = char(0xE0 | (cp >> 12));
        b[1] = char(0x80 | ((cp >> 6) & 0x3F));
        b[2] = char(0x80 | (cp & 0x3F));
        n = 3;
      } else {
        // U+1F600, for example, becomes F0 9F 98 80.
        b[0] = char(0xF0 | (cp >> 18));
        b[1] = char(0x80 | ((cp >> 12) & 0x3F));
        b[2] = char(0x80 | ((cp >> 6) & 0x3F));
        b[3] = char(0x80 | (cp & 0x3F));
        n = 4;
      }
      bytes.append(b, n);
      for (int i = 0; i < n; ++i) byteToUnit.push_back(unit);
    };
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
      const char16_t c = text[i].unicode();
      if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
        put(QChar::surrogateToUcs4(c, text[i + 1].unicode()), i, 2);
        i += 2;
      } else if (QChar::isSurrogate(c)) {
        put(0xFFFD, i, 1);
        ++i;
      } else {
        put(c, i, 1);
        ++i;
      }
    }
    // The end entries let a piece that runs up to the end of the text be converted like any other.
    unitToByte[n] = bytes.size();
    byteToUnit.push_back(n);
  }
};

// ---------------------------------------------------------------- md4c plumbing

class MdWalker {
 public:
  // The handlers do nothing by default, so a walker overrides only what it needs and a bare
  // MdWalker serves as the trial parse.
  virtual ~MdWalker() = default;
  virtual void enterBlock(MD_BLOCKTYPE, void *) {}
  virtual void leaveBlock(MD_BLOCKTYPE, void *) {}
  virtual void enterSpan(MD_SPANTYPE, void *) {}
  virtual void leaveSpan(MD_SPANTYPE, void *) {}
  virtual void text(MD_TEXTTYPE, const MD_CHAR *, MD_SIZE) {}
};

// True when md4c went through the whole text.
bool walkMarkdown(const QByteArray &utf8, MdWalker &w) {
  // Zeroed, because md4c wants abi_version 0 and takes null for callbacks that are not used.
  MD_PARSER parser{};
  parser.flags = kParseFlags;
  // The user pointer goes in as MdWalker * and has to be cast back to that same type. Each
  // callback returns 0, as any other value would make md4c stop.
  parser.enter_block = [](MD_BLOCKTYPE t, void *d, void *u) {
    static_cast<MdWalker *>(u)->enterBlock(t, d);
    return 0;
  };
  parser.leave_block = [](MD_BLOCKTYPE t, void *d, void *u) {
    static_cast<MdWalker *>(u)->leaveBlock(t, d);
    return 0;
  };
  parser.enter_span = [](MD_SPANTYPE t, void *d, void *u) {
    static_cast<MdWalker *>(u)->enterSpan(t, d);
    return 0;
  };
  parser.leave_span = [](MD_SPANTYPE t, void *d, void *u) {
    static_cast<MdWalker *>(u)->leaveSpan(t, d);
    return 0;
  };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR *s, MD_SIZE n, void *u) {
    static_cast<MdWalker *>(u)->text(t, s, n);
    return 0;
  };
  // As no callback stops the parse, a result other than 0 comes from md4c itself.
  return md_parse(utf8.constData(), MD_SIZE(utf8.size()), &parser, &w) == 0;
}

// An entity as md4c reports it ("&amp;", "&#x41;"); unknown names stay as written.
QString decodeEntity(QByteArrayView raw) {
  const QString fallback = QString::fromUtf8(raw);
  if (raw.size() < 3 || raw.front() != '&' || raw.back() != ';') return fallback;
  const QByteArrayView body = raw.sliced(1, raw.size() - 2);
  if (body.startsWith('#')) {
    bool ok = false;
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    // "&#x41;" leaves "41" to be read as hexadecimal and "&#65;" leaves "65" as decimal; both give
    // "A".
    const uint cp = body.sliced(hex ? 2 : 1).toByteArray().toUInt(&ok, hex ? 16 : 10);
    // No digits, a number too large, zero and lone surrogates all end as the replacement
    // character, so no broken UTF-16 gets into the text.
    if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return QString(QChar(0xFFFD));
    const char32_t c = cp;
    return QString::fromUcs4(&c, 1);
  }
  // Each value is a single UTF-16 unit, so a character beyond U+FFFF would not fit in this table.
  static const QHash<QByteArray, char16_t> named = {
      {"amp", u'&'},         {"lt", u'<'},         {"gt", u'>'},         {"quot", u'"'},       {"apos", u'\''},
      {"nbsp", u'\u00A0'},   {"copy", u'\u00A9'},  {"reg", u'\u00AE'},   {"trade", u'\u2122'}, {"hellip", u'\u2026'},
      {"mdash", u'\u2014'},  {"ndash", u'\u2013'}, {"laquo", u'\u00AB'}, {"raquo", u'\u00BB'}, {"middot", u'\u00B7'},
      {"bull", u'\u2022'},   {"yen", u'\u00A5'},   {"euro", u'\u20AC'},  {"times", u'\u00D7'}, {"divide", u'\u00F7'},
      {"lsquo", u'\u2018'},  {"rsquo", u'\u2019'}, {"ldquo", u'\u201C'}, {"rdquo", u'\u201D'}, {"deg", u'\u00B0'},
      {"plusmn", u'\u00B1'}, {"larr", u'\u2190'},  {"rarr", u'\u2192'},  {"uarr", u'\u2191'},  {"darr", u'\u2193'},
      {"hearts", u'\u2665'}, {"check", u'\u2713'},
  };
  const auto it = named.constFind(body.toByteArray());
  return it == named.constEnd() ? fallback : QString(QChar(*it));
}

QString attributeText(const MD_ATTRIBUTE &a) {
  QString out;
  // An empty address gives a null string, which format() takes as no link at all.
  if (!a.text || a.size == 0) return out;
  // md4c closes the offsets with one equal to the size, which ends the loop and keeps i + 1 in
  // range. "a&amp;b" has the offsets 0, 1, 6, 7 and gives "a&b".
  for (int i = 0; a.substr_offsets[i] < a.size; ++i) {
    const MD_OFFSET from = a.substr_offsets[i];
    const MD_OFFSET to = a.substr_offsets[i + 1];
    const QByteArrayView part(a.text + from, qsizetype(to - from));
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY: out += decodeEntity(part); break;
      case MD_TEXT_NULLCHAR: out += QChar(0xFFFD); break;
      default: out += QString::fromUtf8(part); break;
    }
  }
  return out;
}

// ---------------------------------------------------------------- plain text walk

class PlainWalker : public MdWalker {
 public:
  QString out;

  // The space keeps the last word of one block apart from the first word of the next. Spaces in
  // excess are folded by simplified() in noticePlainText.
  void leaveBlock(MD_BLOCKTYPE type, void *) override {
    switch (type) {
      case MD_BLOCK_P:
      case MD_BLOCK_H:
      case MD_BLOCK_LI:
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
      case MD_BLOCK_QUOTE:
      case MD_BLOCK_CODE:
      case MD_BLOCK_HR:
      case MD_BLOCK_TABLE:
      case MD_BLOCK_TR: out += u' '; break;
      default: break;
    }
  }
  // Images are not tracked here, so their alternative text stays in the plain text, unlike in
  // DocBuilder.
  void text(MD_TEXTTYPE type, const MD_CHAR *s, MD_SIZE n) override {
    switch (type) {
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR: out += u' '; break;
      case MD_TEXT_ENTITY: out += decodeEntity(QByteArrayView(s, qsizetype(n))); break;
      case MD_TEXT_NULLCHAR: out += QChar(0xFFFD); break;
      default: out += QString::fromUtf8(s, qsizetype(n)); break;
    }
  }
};

// Besides blanks, quotes and angle brackets this stops at CJK, Hangul and full-width characters,
// so an address followed by Chinese text without a space ends where that text begins.
bool autolinkStop(char16_t c) {
  return c <= 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'`' || (c >= 0x2E80 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) || c == 0x3000;
}

bool asciiAlnum(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// ---------------------------------------------------------------- the document builder

class DocBuilder : public MdWalker {
 public:
  DocBuilder(QTextDocument &doc, const QString &source, const Utf8Source &utf8, const NoticeStyle &style)
      : src_(source), utf8_(utf8), style_(style), cursor_(&doc) {}

  void enterBlock(MD_BLOCKTYPE type, void *detail) override {
    switch (type) {
      case MD_BLOCK_QUOTE: {
        closeBlock();
        Container c;
        c.kind = Container::quote;
        // Taken before the quote is pushed, so the bar stands at the outer edge and the quote's
        // own indent opens up to the right of it.
        c.barX = margin();
        stack_.push_back(c);
        break;
      }
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: {
        closeBlock();
        Container c;
        c.kind = type == MD_BLOCK_UL ? Container::bullets : Container::numbers;
        if (type == MD_BLOCK_OL) {
          const auto *ol = static_cast<MD_BLOCK_OL_DETAIL *>(detail);
          c.next = ol->start;
          c.delimiter = QLatin1Char(ol->mark_delimiter);
        }
        stack_.push_back(c);
        break;
      }
      case MD_BLOCK_LI: {
        closeBlock();
        Container item;
        item.kind = Container::item;
        // The nearest list outward owns the item. Its counter is raised in the stack entry itself,
        // so nested lists count on their own: a list starting at 3 marks its items "3." and "4.".
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
          if (it->kind == Container::bullets) {
            item.mark = QStringLiteral("•");
            break;
          }
          if (it->kind == Container::numbers) {
            item.mark = QString::number(it->next++) + it->delimiter;
            break;
          }
        }
        // The mark waits on the stack until openBlock gives it to the item's first block.
        stack_.push_back(item);
        break;
      }
      case MD_BLOCK_P: openBlock(Kind::paragraph); break;
      case MD_BLOCK_H: openBlock(Kind::heading, int(static_cast<MD_BLOCK_H_DETAIL *>(detail)->level)); break;
      case MD_BLOCK_CODE: openBlock(Kind::code); break;
      case MD_BLOCK_HR: openBlock(Kind::rule); break;
      default: break;
    }
  }

  void leaveBlock(MD_BLOCKTYPE type, void *) override {
    switch (type) {
      case MD_BLOCK_QUOTE:
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
      case MD_BLOCK_LI:
        closeBlock();
        if (!stack_.empty()) stack_.pop_back();
        break;
      case MD_BLOCK_CODE:
        // The last newline only ends the last code line and would show as a blank one. The others
        // become line separators, which keep the whole code in a single text block and so in one
        // box.
        if (codeText_.endsWith(u'\n')) codeText_.chop(1);
        codeText_.replace(u'\n', QChar::LineSeparator);
        // The code was gathered from several pieces, so it has no single place in the source to
        // pass on.
        insert(codeText_, std::nullopt);
        codeText_.clear();
        closeBlock();
        break;
      case MD_BLOCK_P:
      case MD_BLOCK_H:
      case MD_BLOCK_HR: closeBlock(); break;
      default: break;
    }
  }

  void enterSpan(MD_SPANTYPE type, void *detail) override {
    switch (type) {
      // Counters rather than flags, as spans of the same type can be nested and the inner end must
      // not switch the outer one off.
      case MD_SPAN_EM: ++em_; break;
      case MD_SPAN_STRONG: ++strong_; break;
      case MD_SPAN_DEL: ++del_; break;
      case MD_SPAN_CODE: ++code_; break;
      case MD_SPAN_IMG: ++img_; break;
      // Pushed even when the address is empty, so that every leaveSpan pops its own entry.
      case MD_SPAN_A: links_.push_back(attributeText(static_cast<MD_SPAN_A_DETAIL *>(detail)->href)); break;
      default: break;
    }
  }

  void leaveSpan(MD_SPANTYPE type, void *) override {
    switch (type) {
      case MD_SPAN_EM: --em_; break;
      case MD_SPAN_STRONG: --strong_; break;
      case MD_SPAN_DEL: --del_; break;
      case MD_SPAN_CODE: --code_; break;
      case MD_SPAN_IMG: --img_; break;
      case MD_SPAN_A:
        if (!links_.empty()) links_.pop_back();
        break;
      default: break;
    }
  }

  void text(MD_TEXTTYPE type, const MD_CHAR *s, MD_SIZE n) override {
    if (img_ > 0) return;  // images render nothing, not even their alternative text
    const std::optional<qsizetype> at = unitOf(s, n);
    if (at && scopeStart_ < 0) scopeStart_ = src_.lastIndexOf(u'\n', *at - 1) + 1;
    switch (type) {
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR:
        // Soft breaks are kept as line breaks too, so a notice shows the lines as they were
        // written.
        ensureBlock();
        cursor_.insertText(QString(QChar::LineSeparator), format());
        return;
      case MD_TEXT_NULLCHAR: insert(QString(QChar(0xFFFD)), at); return;
      case MD_TEXT_ENTITY: insert(decodeEntity(QByteArrayView(s, qsizetype(n))), at); return;
      case MD_TEXT_CODE:
        if (kind_ == Kind::code) {
          codeText_ += QString::fromUtf8(s, qsizetype(n));
          return;
        }
        // Passed without a position, so inline code is never taken for the rest of a bare address.
        insert(QString::fromUtf8(s, qsizetype(n)), std::nullopt);
        return;
      default: break;
    }
    // Addresses are looked for only in text that has a place in the source and is outside links
    // and code.
    if (!at || !links_.empty() || code_ > 0) {
      insert(QString::fromUtf8(s, qsizetype(n)), at);
      return;
    }
    // The byte just past the piece gives its end in units; the map's extra entry covers a piece
    // that ends with the text.
    autolinkRun(*at, utf8_.byteToUnit[size_t(s - utf8_.bytes.constData()) + n]);
  }

  void finish() {
    closeBlock();
    // No block was opened, so the document still consists of its one initial block.
    if (first_) cursor_.setBlockFormat(QTextBlockFormat());
  }

 private:
  enum class Kind { none, paragraph, heading, code, rule };
  struct Container {
    enum Type { quote, bullets, numbers, item } kind = quote;
    unsigned next = 1;       // numbers: the next item's number
    QChar delimiter = u'.';  // numbers
    QString mark;            // item: its marker, until its first block takes it
    qreal barX = 0;          // quote: where its bar stands
  };

  std::optional<qsizetype> unitOf(const MD_CHAR *s, MD_SIZE n) const {
    const MD_CHAR *begin = utf8_.bytes.constData();
    if (s < begin || s + n > begin + utf8_.bytes.size()) return std::nullopt;  // md4c's own strings
    return utf8_.byteToUnit[size_t(s - begin)];
  }

  // Items add nothing, since their list has already made the room: a bullet inside a quote stands
  // at quotePad + quoteBar + listIndent.
  qreal margin() const {
    qreal m = 0;
    for (const Container &c : stack_) {
      if (c.kind == Container::quote) m += style_.quotePad + style_.quoteBar;
      if (c.kind == Container::bullets || c.kind == Container::numbers) m += style_.listIndent;
    }
    return m;
  }

  // Starts a text block whose margins, bars and mark follow from the container stack. What is
  // known about addresses belongs to one block, so it is reset here.
  void openBlock(Kind kind, int level = 0) {
    closeBlock();
    kind_ = kind;
    level_ = level;
    scopeStart_ = -1;
    autoEnd_ = -1;
    codeText_.clear();
    QTextBlockFormat bf;
    qreal top = first_ ? 0 : style_.blockGap;
    qreal left = margin();
    QVariantList bars;
    for (const Container &c : stack_)
      if (c.kind == Container::quote) bars.append(c.barX);
    if (!bars.isEmpty()) bf.setProperty(notice_prop::kQuoteBars, bars);
    // Only the nearest item is asked, and its mark is cleared once taken: a second paragraph in
    // the item gets the indent without the mark, and a nested item never uses the outer one's.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->kind != Container::item) continue;
      if (!it->mark.isEmpty()) {
        bf.setProperty(notice_prop::kListMark, it->mark);
        it->mark.clear();
      }
      break;
    }
    // Line heights are multiples of the font size, as the design gives them.
    qreal lineHeight = style_.bodySize * style_.lineHeight;
    switch (kind) {
      case Kind::heading:
        // The sizes are stored from level 1 on, so level 2 reads entry 1. The bounds keep any
        // other level inside the array.
        lineHeight = style_.headingSizes[qBound(1, level, 6) - 1] * style_.headingLineHeight;
        if (level <= 3 && !first_) top += 2;
        bf.setProperty(notice_prop::kHeading, level);
        bf.setHeadingLevel(level);
        break;
      case Kind::code:
        bf.setProperty(notice_prop::kCodeBox, true);
        // A text block has no padding of its own, so the room inside the box is made with margins
        // on all four sides.
        left += style_.codePad;
        bf.setRightMargin(style_.codePad);
        top += style_.codePad;
        bf.setBottomMargin(style_.codePad);
        lineHeight = style_.codeSize * 1.5;
        break;
      case Kind::rule:
        bf.setProperty(notice_prop::kRule, true);
        lineHeight = 9;
        break;
      default: break;
    }
    bf.setTopMargin(top);
    bf.setLeftMargin(left);
    bf.setLineHeight(lineHeight, QTextBlockFormat::FixedHeight);
    // format() reads kind_ and level_, so both must be set by now. Given to the block too, it also
    // sizes one that gets no text, such as a rule.
    const QTextCharFormat cf = format();
    // An empty QTextDocument already has one block. The first block takes it over, as inserting
    // another would leave a blank line on top.
    if (first_) {
      cursor_.setBlockFormat(bf);
      cursor_.setBlockCharFormat(cf);
      first_ = false;
    } else {
      cursor_.insertBlock(bf, cf);
    }
    open_ = true;
  }

  // Changes nothing in the document; it only makes the next text start a new block. A second call
  // in a row has no effect.
  void closeBlock() {
    open_ = false;
    kind_ = Kind::none;
    level_ = 0;
  }

  // Text straight under a list item (a tight list) starts its own block.
  void ensureBlock() {
    if (!open_) openBlock(Kind::paragraph);
  }

  // Works the whole format out anew from the current block and the open spans, so the state has to
  // be right before text is inserted. A given `href` goes before that of an enclosing link.
  QTextCharFormat format(const QString &href = {}) const {
    QTextCharFormat f;
    qreal size = style_.bodySize;
    int weight = 400;
    QColor color = style_.soft;
    if (kind_ == Kind::heading) {
      size = style_.headingSizes[qBound(1, level_, 6) - 1];
      weight = 800;
      color = style_.ink;
    }
    if (kind_ == Kind::rule) size = 6;
    if (strong_ > 0) {
      // Strong text in a heading stays at 800, while in body text it goes from 400 to 700.
      weight = qMax(weight, 700);
      color = style_.ink;
    }
    QFont font;
    if (kind_ == Kind::code || code_ > 0) {
      // Code takes its own size and no weight, so it looks the same in a heading or in strong
      // text.
      font = style_.mono(style_.codeSize);
      color = style_.ink;
      // Only inline code gets the tint; a code block is marked as a whole through kCodeBox.
      if (kind_ != Kind::code)
        f.setBackground(QColor::fromRgbF(style_.ink.redF(), style_.ink.greenF(), style_.ink.blueF(), 0.07));
    } else {
      font = style_.font(size, weight);
    }
    if (em_ > 0) font.setItalic(true);
    if (del_ > 0) font.setStrikeOut(true);
    f.setFont(font, QTextCharFormat::FontPropertiesAll);
    f.setForeground(color);
    const QString target = !href.isEmpty() ? href : (links_.empty() ? QString() : links_.back());
    if (!target.isNull()) {
      f.setAnchor(true);
      f.setAnchorHref(target);
      f.setForeground(style_.accent);
      f.setFontUnderline(true);
      QColor line = style_.accent;
      line.setAlphaF(0.55f);
      f.setUnderlineColor(line);
    }
    return f;
  }

  void insert(const QString &text, std::optional<qsizetype> at) {
    if (text.isEmpty()) return;
    ensureBlock();
    // A bare address that began in an earlier piece goes on through this one.
    const bool inAuto = at && *at < autoEnd_;
    cursor_.insertText(text, inAuto ? format(autoHref_) : format());
  }

  // A piece of source text, with bare addresses turned into links.
  void autolinkRun(qsizetype from, qsizetype to) {
    ensureBlock();
    qsizetype pos = from;
    // First finishes an address that an earlier piece began, up to its end or the end of this
    // piece.
    if (autoEnd_ > from) {
      const qsizetype stop = qMin(autoEnd_, to);
      cursor_.insertText(src_.mid(from, stop - from), format(autoHref_));
      pos = stop;
    }
    for (qsizetype q = pos; q < to; ++q) {
      const char16_t c = src_[q].unicode();
      if (c != u'h' && c != u'H') continue;
      // Looks in the whole source, not just in this piece, so the link gets its full target even
      // when md4c splits the address.
      const std::optional<qsizetype> end = noticeAutolinkEnd(src_, q, qMax<qsizetype>(scopeStart_, 0));
      if (!end) continue;
      if (q > pos) cursor_.insertText(src_.mid(pos, q - pos), format());
      const QString href = src_.mid(q, *end - q);
      const qsizetype stop = qMin(*end, to);
      cursor_.insertText(src_.mid(q, stop - q), format(href));
      // For a piece from 10 to 20 with an address from 15 to 30, units 10 to 15 are plain and 15
      // to 20 linked, and autoEnd_ becomes 30, so the next piece goes on as the same link.
      if (*end > to) {
        autoEnd_ = *end;
        autoHref_ = href;
      }
      pos = stop;
      // One short of the end, as the loop adds one before it goes on.
      q = stop - 1;
    }
    if (pos < to) cursor_.insertText(src_.mid(pos, to - pos), format());
  }

  // All three are borrowed and must outlive the builder. utf8_ has to be the very buffer md4c
  // reads, because unitOf compares pointers into it.
  const QString &src_;
  const Utf8Source &utf8_;
  const NoticeStyle &style_;
  QTextCursor cursor_;
  std::vector<Container> stack_;
  std::vector<QString> links_;
  Kind kind_ = Kind::none;
  int level_ = 0;
  // True until the document's initial block has been used; it also spares that block the gap
  // above.
  bool first_ = true;
  bool open_ = false;
  QString codeText_;
  int em_ = 0, strong_ = 0, del_ = 0, code_ = 0, img_ = 0;
  qsizetype scopeStart_ = -1;
  // End of the address still running on from an earlier piece, in source units; -1 when there is
  // none in this block.
  qsizetype autoEnd_ = -1;
  QString autoHref_;
};

}  // namespace

// ---------------------------------------------------------------- tests on the text

QString prepareNoticeMarkdown(const QString &text) {
  QString out = text;
  // Pairs go first, or each "\r\n" would turn into two line ends.
  out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  out.replace(u'\r', u'\n');
  return out;
}

// Leaves code out, so that a tag quoted as an example does not count as HTML. Fences are followed
// line by line and inline code within one line only; a fence that is never closed drops the rest
// of the text.
QString _withoutCode(const QString &text) {
  static const QRegularExpression inlineCode(QStringLiteral("(`+)[^`]+?\\1"));
  QString out;
  QString fence;
  for (QStringView line : QStringView(text).split(u'\n')) {
    qsizetype i = 0;
    while (i < line.size() && line[i].isSpace()) ++i;
    const QStringView rest = line.sliced(i);
    if (fence.isEmpty()) {
      const QChar c = rest.isEmpty() ? QChar() : rest[0];
      if (c == u'`' || c == u'~') {
        qsizetype run = 0;
        while (run < rest.size() && rest[run] == c) ++run;
        if (run >= 3) {
          // The whole opening run is kept, so a block opened with four tildes is not closed by
          // three, while a longer run does close it.
          fence = rest.first(run).toString();
          continue;
        }
      }
      out += line.toString().remove(inlineCode);
      out += u'\n';
    } else if (rest.startsWith(fence)) {
      fence.clear();
    }
  }
  return out;
}

bool isHtmlNotice(const QString &text) {
  // Matches opening and closing tags, comments, declarations and processing instructions. "a < b"
  // does not match, nor does a web address in angle brackets, because a colon cannot follow the
  // tag name.
  static const QRegularExpression anyTag(
      QStringLiteral("<(?:/?[A-Za-z][A-Za-z0-9-]*(?:\\s[^<>]*)?/?>|!--|![A-Za-z\\[]|\\?)"));
  return anyTag.match(_withoutCode(text)).hasMatch();
}

// Looks for a stretch of visible ASCII longer than the cap. Spaces and all other characters start
// the count again, and a stretch of exactly the cap still passes.
bool _asciiRun(QStringView text) {
  qsizetype run = 0;
  for (QChar c : text) {
    if (c.unicode() >= 0x21 && c.unicode() <= 0x7E) {
      if (++run > kNoticeMaxAsciiRun) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

// Counts the quote and list levels that the start of a line could open, without parsing it. "> -
// 1. x" gives 3, while "**bold**" gives 0, because a list mark needs a blank or the line's end
// after it.
int _leadingNesting(QStringView line) {
  int nesting = 0;
  int blanks = 0;
  qsizetype i = 0;
  const qsizetype n = line.size();
  while (i < n) {
    const QChar c = line[i];
    if (isBlank(c)) {
      // Blanks are added up over all the markers. Too many give a result above the nesting cap, so
      // the caller refuses the line.
      if (++blanks > kNoticeMaxLeadingBlanks) return kNoticeMaxNesting + 1;
      ++i;
      continue;
    }
    if (c == u'>') {
      ++nesting;
      ++i;
      continue;
    }
    if ((c == u'-' || c == u'*' || c == u'+') && (i + 1 == n || isBlank(line[i + 1]))) {
      ++nesting;
      ++i;
      continue;
    }
    // An ordered-list marker: 1 to 9 digits, "." or ")", then white space or the end.
    qsizetype d = i;
    while (d < n && d - i < 10 && line[d] >= u'0' && line[d] <= u'9') ++d;
    const qsizetype digits = d - i;
    // Up to ten digits are read so that a number of ten can be told from one of nine; only the
    // latter is a list marker.
    if (digits >= 1 && digits <= 9 && d < n && (line[d] == u'.' || line[d] == u')') &&
        (d + 1 == n || line[d + 1].isSpace())) {
      ++nesting;
      i = d + 1;
      continue;
    }
    break;
  }
  return nesting;
}

// Simple scans come first and the parse last, so md4c only sees text that has passed the caps.
bool noticeMarkdownSafe(const QString &text) {
  if (text.size() > kNoticeMaxUnits) return false;
  if (_asciiRun(text)) return false;
  int depth = 0;
  int maxDepth = 0;
  int marks = 0;
  for (QChar c : text) {
    switch (c.unicode()) {
      case u'[':
        // "[[a]]" reaches depth 2 and counts 4 marks. A "]" with no "[" before it counts as a mark
        // but does not take the depth below zero.
        maxDepth = qMax(maxDepth, ++depth);
        ++marks;
        break;
      case u']':
        if (depth > 0) --depth;
        ++marks;
        break;
      case u'*':
      case u'_':
      case u'~': ++marks; break;
      default: break;
    }
  }
  if (maxDepth > kNoticeMaxBracketDepth || marks > kNoticeMaxMarks) return false;
  for (QStringView line : QStringView(text).split(u'\n'))
    if (_leadingNesting(line) > kNoticeMaxNesting) return false;
  // The bare walker throws the events away; only whether md4c gets through matters here.
  MdWalker trial;
  return walkMarkdown(Utf8Source(text).bytes, trial);
}

// Line ends must be settled beforehand, as the checks split the text at "\n" only.
bool noticeRenderable(const QString &prepared) {
  if (prepared.trimmed().isEmpty()) return false;
  // Same answer in either order; the caps first keep the patterns off huge texts.
  return noticeMarkdownSafe(prepared) && !isHtmlNotice(prepared);
}

QString noticePlainText(const QString &text) {
  // Cut before anything else, so the work stays small however long the notice is.
  QString head = text.left(kNoticeTitleUnits);
  if (!head.isEmpty() && head.back().isHighSurrogate()) head.chop(1);  // half a character
  const QString prepared = prepareNoticeMarkdown(head);
  if (prepared.trimmed().isEmpty()) return QString();
  QString flat = prepared;
  // When the caps or the parse refuse the text, its Markdown is used as it stands, so there is
  // still something to show.
  if (noticeMarkdownSafe(prepared)) {
    PlainWalker walker;
    if (walkMarkdown(Utf8Source(prepared).bytes, walker)) flat = walker.out;
  }
  return flat.simplified();
}

// ---------------------------------------------------------------- links

std::optional<qsizetype> noticeAutolinkEnd(QStringView s, qsizetype p, qsizetype scopeStart) {
  const qsizetype n = s.size();
  if (p < 0 || p >= n) return std::nullopt;
  qsizetype scheme = 0;
  const QStringView at = s.sliced(p);
  if (at.startsWith(u"https://", Qt::CaseInsensitive)) {
    scheme = 8;
  } else if (at.startsWith(u"http://", Qt::CaseInsensitive)) {
    scheme = 7;
  } else {
    return std::nullopt;
  }
  scopeStart = qBound<qsizetype>(0, scopeStart, p);
  const QStringView before = s.sliced(scopeStart, p - scopeStart);
  // An open "[" before the address means it stands in a bracket, perhaps a link's label, and it is
  // left alone. With neither bracket found both searches give -1 and the address goes on.
  if (before.lastIndexOf(u'[') > before.lastIndexOf(u']')) return std::nullopt;
  // A letter or digit right before the scheme makes it the tail of a longer word.
  if (p > 0 && asciiAlnum(s[p - 1].unicode())) return std::nullopt;

  qsizetype e = p + scheme;
  int brackets = 0;
  qsizetype parens[2] = {0, 0};  // "(" and ")" in the candidate
  qsizetype squares[2] = {0, 0};
  for (; e < n; ++e) {
    const char16_t c = s[e].unicode();
    if (autolinkStop(c)) break;
    if (c == u'[') {
      ++brackets;
    } else if (c == u']') {
      // A "]" with no "[" inside the address belongs to the text around it and ends the address.
      if (brackets == 0) break;
      --brackets;
    }
    if (c == u'(') ++parens[0];
    if (c == u')') ++parens[1];
    if (c == u'[') ++squares[0];
    if (c == u']') ++squares[1];
  }
  static constexpr QStringView kTrailing = u"?!.,:*_~'\"";
  // Takes sentence marks off the end, and a closing bracket only when it has no partner: "(a))."
  // loses the full stop, then one ")", and ends as "(a)". The scheme itself is never cut into.
  while (e > p + scheme) {
    const QChar c = s[e - 1];
    if (kTrailing.contains(c)) {
      --e;
      continue;
    }
    qsizetype *counts = c == u')' ? parens : c == u']' ? squares : nullptr;
    if (counts && counts[1] > counts[0]) {
      --counts[1];
      --e;
      continue;
    }
    break;
  }
  // A scheme with nothing after it gets this far and is turned down here for want of a host.
  const QUrl url(s.sliced(p, e - p).toString(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return e;
}

// Only absolute http and https addresses with a host pass; relative targets and other schemes are
// refused.
bool noticeLinkOpenable(const QString &target) {
  const QUrl url(target.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return false;
  const QString scheme = url.scheme().toLower();
  return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

// ---------------------------------------------------------------- the document

NoticeStyle NoticeStyle::plain() {
  NoticeStyle s;
  s.font = [](qreal size, int weight) {
    QFont f;
    // The design's sizes are scaled by 0.75 to points, here and for the fixed-width font: 16 gives
    // 12.
    f.setPointSizeF(size * 0.75);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
  };
  s.mono = [](qreal size) {
    QFont f(QStringLiteral("monospace"));
    f.setStyleHint(QFont::Monospace);
    f.setPointSizeF(size * 0.75);
    return f;
  };
  s.soft = QColor(0x57, 0x4A, 0x38);
  s.ink = QColor(0x2B, 0x22, 0x18);
  s.accent = QColor(0xA8, 0x32, 0x1F);
  s.stroke = QColor(0, 0, 0, 40);
  return s;
}

NoticeDocument::NoticeDocument(QObject *parent) : QTextDocument(parent) {}

// Answers every request with nothing, where QTextDocument would try to read the resource itself,
// and counts the requests.
QVariant NoticeDocument::loadResource(int, const QUrl &) {
  ++refused_;
  return {};
}

bool buildNoticeDocument(QTextDocument &doc, const QString &markdown, const NoticeStyle &style) {
  doc.clear();
  doc.setUndoRedoEnabled(false);
  doc.setDocumentMargin(0);
  doc.setIndentWidth(style.listIndent);
  QTextOption option = doc.defaultTextOption();
  // Lets a long address or an unbroken word wrap inside itself instead of running out of the
  // panel.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  doc.setDefaultTextOption(option);
  doc.setDefaultFont(style.font(style.bodySize, 400));
  // Has to be a named object: the builder compares md4c's pointers with this buffer during the
  // whole walk.
  const Utf8Source utf8(markdown);
  DocBuilder builder(doc, markdown, utf8, style);
  if (!walkMarkdown(utf8.bytes, builder)) {
    // Clears what was built up to the failure, so the caller never gets half a notice.
    doc.clear();
    return false;
  }
  builder.finish();
  // What the panel wrote shows in the order it was written: the direction
  // controls go, however they were spelt (a character or an entity).
  const QRegularExpression &controls = text::directionControls();
  // Each search goes on from where the last match was removed and ends with a null cursor.
  for (QTextCursor c = doc.find(controls); !c.isNull(); c = doc.find(controls, c)) c.removeSelectedText();
  return true;
}

}  // namespace quillon
