// A value that crosses the host boundary: null, bool, 64-bit integer, double,
// text, bytes, list, or map with text keys. Shared by the app, the stand-in
// host and the test kit's fake host.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringView>

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <variant>

namespace quillon {

class HostValue {
 public:
  using List = QList<HostValue>;
  using Map = QMap<QString, HostValue>;

  enum class Type { Null, Bool, Int, Double, String, Bytes, List, Map };

  HostValue() = default;
  HostValue(std::nullptr_t) {}
  HostValue(bool v) : data_(v) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, char8_t> &&
             !std::same_as<I, char16_t> && !std::same_as<I, char32_t> && !std::same_as<I, wchar_t>)
  HostValue(I v) : data_(static_cast<qint64>(v)) {}
  HostValue(double v) : data_(v) {}
  HostValue(const QString &v) : data_(v) {}
  HostValue(QString &&v) : data_(std::move(v)) {}
  HostValue(QStringView v) : data_(v.toString()) {}
  HostValue(const char16_t *v) : data_(QString::fromUtf16(v)) {}
  HostValue(const QByteArray &v) : data_(v) {}
  HostValue(QByteArray &&v) : data_(std::move(v)) {}
  HostValue(const List &v) : data_(v) {}
  HostValue(List &&v) : data_(std::move(v)) {}
  HostValue(const Map &v) : data_(v) {}
  HostValue(Map &&v) : data_(std::move(v)) {}
  // Narrow literals would silently become bools; say what they are.
  HostValue(const char *) = delete;

  // Builds a map, the usual shape of call arguments:
  // HostValue::map({{u"tag", tag}, {u"on", true}}).
  static HostValue map(std::initializer_list<std::pair<QStringView, HostValue>> entries);
  static HostValue list(std::initializer_list<HostValue> items);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInt() const { return type() == Type::Int; }
  bool isDouble() const { return type() == Type::Double; }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return type() == Type::String; }
  bool isBytes() const { return type() == Type::Bytes; }
  bool isList() const { return type() == Type::List; }
  bool isMap() const { return type() == Type::Map; }

  // Lenient readers: the value when the type fits, else the fallback.
  bool toBool(bool fallback = false) const;
  // A double is truncated toward zero; a double out of range or not finite
  // gives the fallback.
  qint64 toInt(qint64 fallback = 0) const;
  double toDouble(double fallback = 0.0) const;
  QString toString(const QString &fallback = {}) const;
  QByteArray toBytes(const QByteArray &fallback = {}) const;
  List toList() const;
  Map toMap() const;

  // Map entry by key; null when this is not a map or the key is absent.
  HostValue value(QStringView key) const;
  HostValue operator[](QStringView key) const { return value(key); }
  bool contains(QStringView key) const;
  // Number of list items or map entries; 0 for anything else.
  qsizetype size() const;

  // Compact JSON-like text for logs and test messages (bytes as hex).
  QString toDebugString() const;

  friend bool operator==(const HostValue &a, const HostValue &b) { return a.data_ == b.data_; }
  friend bool operator!=(const HostValue &a, const HostValue &b) { return !(a == b); }

 private:
  std::variant<std::monostate, bool, qint64, double, QString, QByteArray, List, Map> data_;
};

}  // namespace quillon
