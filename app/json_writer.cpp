/*
 * Holds outbound settings as an ordered list of keys and typed values, and writes JSON text into
 * one growing string. The settings can become a Json tree through toJson() or go straight to the
 * writer, which also accepts Json trees. Each value first passes through beforeValue(), which uses
 * a stack with one "still empty" flag per open container to place commas and line breaks. Callers
 * must pair each begin with its end, and inside an object call key() before each value.
 */
#include "json_writer.h"

#include <algorithm>

namespace quillon {

// The pointer refers into the list itself, so adding or removing fields can leave it dangling.
// With duplicate keys the first one is found.
const OutboundFields::Value *OutboundFields::find(const char *key) const {
  for (const auto &f : fields)
    if (qstrcmp(f.first, key) == 0) return &f.second;
  return nullptr;
}

void OutboundFields::remove(const char *key) {
  std::erase_if(fields, [&](const auto &f) { return qstrcmp(f.first, key) == 0; });
}

// A repeated key overwrites the earlier value here, while the writer's overload for these fields
// writes both entries.
Json OutboundFields::toJson() const {
  Json o = Json::object();
  for (const auto &[k, v] : fields) {
    if (const auto *s = std::get_if<QString>(&v)) o[k] = text::toStd(*s);
    else if (const auto *n = std::get_if<qint64>(&v)) o[k] = *n;
    else if (const auto *b = std::get_if<bool>(&v)) o[k] = *b;
    else {
      // The last branch assumes a string list; a further variant type without its own branch would
      // make std::get throw.
      Json list = Json::array();
      for (const QString &item : std::get<QStringList>(v)) list.push_back(text::toStd(item));
      o[k] = std::move(list);
    }
  }
  return o;
}

// Indents two spaces per open container, in slices of at most 64: at depth 40 the 80 spaces are
// appended as 64 and then 16.
void PrettyJsonWriter::newline() {
  if (compact_) return;
  static const QString spaces(64, u' ');
  out_ += u'\n';
  for (qsizetype n = qsizetype(empty_.size()) * 2; n > 0; n -= spaces.size())
    out_.append(QStringView(spaces).left(std::min(n, spaces.size())));
}

void PrettyJsonWriter::beforeValue() {
  // The key has already placed the comma and indentation, so its value follows on the same line.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += u',';
  empty_.back() = false;
  newline();
}

void PrettyJsonWriter::beginObject() {
  beforeValue();
  out_ += u'{';
  empty_.push_back(true);
}

void PrettyJsonWriter::endObject() { close(u'}'); }

void PrettyJsonWriter::beginArray() {
  beforeValue();
  out_ += u'[';
  empty_.push_back(true);
}

void PrettyJsonWriter::endArray() { close(u']'); }

void PrettyJsonWriter::close(char16_t bracket) {
  const bool wasEmpty = empty_.back();
  // Popping before the line break puts the bracket at the parent's indentation. An empty container
  // skips the break and stays as {} or [].
  empty_.pop_back();
  if (!wasEmpty) newline();
  out_ += QChar(bracket);
}

void PrettyJsonWriter::key(QStringView k) {
  beforeValue();
  writeString(k);
  out_ += compact_ ? QStringView(u":") : QStringView(u": ");
  afterKey_ = true;
}

// Keys are ASCII names without characters that need escaping.
void PrettyJsonWriter::key(const char *k) {
  beforeValue();
  out_ += u'"';
  out_.append(QLatin1StringView(k));
  out_ += compact_ ? QStringView(u"\":") : QStringView(u"\": ");
  afterKey_ = true;
}

void PrettyJsonWriter::value(QStringView s) {
  beforeValue();
  writeString(s);
}

void PrettyJsonWriter::writeString(QStringView s) {
  static const char16_t hex[] = u"0123456789abcdef";
  out_ += u'"';
  qsizetype run = 0;  // start of the pending run of characters written as they are
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    const bool plain = c >= 0x20 && c != u'"' && c != u'\\' && !QChar::isSurrogate(c);
    if (plain) continue;
    // A valid surrogate pair stays in the pending run; skipping its second half keeps that from
    // being taken for a lone surrogate.
    if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode())) {
      ++i;
      continue;
    }
    out_.append(s.mid(run, i - run));
    run = i + 1;
    switch (c) {
      case u'"': out_ += u"\\\""; break;
      case u'\\': out_ += u"\\\\"; break;
      case u'\b': out_ += u"\\b"; break;
      case u'\f': out_ += u"\\f"; break;
      case u'\n': out_ += u"\\n"; break;
      case u'\r': out_ += u"\\r"; break;
      case u'\t': out_ += u"\\t"; break;
      default:
        if (c < 0x20) {
          out_ += u"\\u00";
          out_ += QChar(hex[c >> 4]);
          out_ += QChar(hex[c & 0xF]);
        } else {
          out_ += QChar(0xFFFD);  // a lone surrogate has no UTF-8 form
        }
    }
  }
  out_.append(s.mid(run));
  out_ += u'"';
}

void PrettyJsonWriter::value(qint64 n) {
  beforeValue();
  out_ += QString::number(n);
}

void PrettyJsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? QStringLiteral("true") : QStringLiteral("false");
}

void PrettyJsonWriter::value(const QStringList &list) {
  beginArray();
  for (const QString &s : list) value(QStringView(s));
  endArray();
}

void PrettyJsonWriter::value(const OutboundFields &o) {
  beginObject();
  for (const auto &[k, v] : o.fields) {
    key(k);
    std::visit(
        [this](const auto &x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, QString>) value(QStringView(x));
          else value(x);
        },
        v);
  }
  endObject();
}

void PrettyJsonWriter::value(const Json &j) {
  if (j.is_object()) {
    beginObject();
    for (auto it = j.begin(); it != j.end(); ++it) {
      key(QStringView(text::fromStd(it.key())));
      value(it.value());
    }
    endObject();
  } else if (j.is_array()) {
    beginArray();
    for (const auto &e : j) value(e);
    endArray();
  } else if (j.is_string()) {
    value(QStringView(text::fromStd(j.get_ref<const std::string &>())));
  } else {
    // Numbers, booleans and null need no layout, so the library's compact text is used as it is.
    beforeValue();
    out_ += text::fromStd(text::dumpCompact(j));
  }
}

}  // namespace quillon
