// Light outbound records and a streaming writer of indented JSON text.
// The kernel document of a large node list is written straight to UTF-16
// text this way instead of through a JSON tree, which costs an allocation per
// value and dominated the build time of 10,000-node documents.
#pragma once

#include "model_text.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <variant>
#include <vector>

namespace quillon {

// One outbound as ordered fields: text, integer, boolean or a list of texts.
struct OutboundFields {
  using Value = std::variant<QString, qint64, bool, QStringList>;
  std::vector<std::pair<const char *, Value>> fields;

  void add(const char *key, Value v) { fields.emplace_back(key, std::move(v)); }
  const Value *find(const char *key) const;
  void remove(const char *key);
  Json toJson() const;
};

// Writes JSON with two-space indentation, ": " after keys, "[]"/"{}" for
// empty containers and non-ASCII as is (the layout of nlohmann's dump(2)).
class PrettyJsonWriter {
 public:
  PrettyJsonWriter() = default;
  // Compact: no line breaks and no blanks (the layout of dump()).
  explicit PrettyJsonWriter(bool compact) : compact_(compact) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(QStringView k);
  void key(const char *k);
  void value(QStringView s);
  void value(const char *s) { value(QString::fromUtf8(s)); }
  void value(qint64 n);
  void value(int n) { value(qint64(n)); }
  void value(bool b);
  void value(const QStringList &list);
  void value(const OutboundFields &o);
  void value(const Json &j);

  void reserve(qsizetype n) { out_.reserve(n); }
  const QString &text() const { return out_; }
  QString take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  void close(char16_t bracket);
  void writeString(QStringView s);

  QString out_;
  std::vector<bool> empty_;  // per open container: nothing written yet
  bool afterKey_ = false;
  bool compact_ = false;
};

}  // namespace quillon
