/*
 * Builds, reads and prints values held in one variant. Each reader asks the variant for its own
 * type and gives the fallback or an empty result on a mismatch, so a wrong type is not an error;
 * only the two number readers convert, each accepting the other's type. Containers are returned by
 * value, and the debug text comes from a recursive walk that uses the same readers.
 */
#include "core/host_value.h"

#include <cmath>
#include <limits>

namespace quillon {

HostValue HostValue::map(std::initializer_list<std::pair<QStringView, HostValue>> entries) {
  Map m;
  // insert replaces an existing entry, so when a key is listed twice the later value wins.
  for (const auto &[key, value] : entries) m.insert(key.toString(), value);
  return HostValue(std::move(m));
}

HostValue HostValue::list(std::initializer_list<HostValue> items) { return HostValue(List(items)); }

bool HostValue::toBool(bool fallback) const {
  if (const bool *b = std::get_if<bool>(&data_)) return *b;
  return fallback;
}

qint64 HostValue::toInt(qint64 fallback) const {
  if (const qint64 *i = std::get_if<qint64>(&data_)) return *i;
  if (const double *d = std::get_if<double>(&data_)) {
    // NaN and the infinities must leave before the cast, which is undefined for a double that does
    // not fit. -1.9 becomes -1, and exactly -2^63 still passes the range check below.
    if (!std::isfinite(*d)) return fallback;
    const double t = std::trunc(*d);
    // 2^63 is exact as a double; anything at or past it does not fit.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return fallback;
    return static_cast<qint64>(t);
  }
  return fallback;
}

double HostValue::toDouble(double fallback) const {
  if (const double *d = std::get_if<double>(&data_)) return *d;
  // Beyond 2^53 a double cannot hold every integer, so large values may be rounded here.
  if (const qint64 *i = std::get_if<qint64>(&data_)) return static_cast<double>(*i);
  return fallback;
}

QString HostValue::toString(const QString &fallback) const {
  if (const QString *s = std::get_if<QString>(&data_)) return *s;
  return fallback;
}

QByteArray HostValue::toBytes(const QByteArray &fallback) const {
  if (const QByteArray *b = std::get_if<QByteArray>(&data_)) return *b;
  return fallback;
}

HostValue::List HostValue::toList() const {
  if (const List *l = std::get_if<List>(&data_)) return *l;
  return {};
}

HostValue::Map HostValue::toMap() const {
  if (const Map *m = std::get_if<Map>(&data_)) return *m;
  return {};
}

HostValue HostValue::value(QStringView key) const {
  const Map *m = std::get_if<Map>(&data_);
  if (m == nullptr) return {};
  // A missing key gives a default-built value, which is null, so an entry stored as null looks the
  // same; contains tells the two apart.
  return m->value(key.toString());
}

bool HostValue::contains(QStringView key) const {
  const Map *m = std::get_if<Map>(&data_);
  return m != nullptr && m->contains(key.toString());
}

qsizetype HostValue::size() const {
  if (const List *l = std::get_if<List>(&data_)) return l->size();
  if (const Map *m = std::get_if<Map>(&data_)) return m->size();
  return 0;
}

namespace {

void quote(QString &out, const QString &s) {
  out += u'"';
  for (QChar c : s) {
    if (c == u'"' || c == u'\\') {
      out += u'\\';
      out += c;
    } else if (c == u'\n') {
      out += u"\\n";
    } else if (c.unicode() < 0x20) {
      out += u"\\u" + QString::number(c.unicode(), 16).rightJustified(4, u'0');
    } else {
      out += c;
    }
  }
  out += u'"';
}

void debugInto(QString &out, const HostValue &v) {
  switch (v.type()) {
    case HostValue::Type::Null: out += u"null"; break;
    case HostValue::Type::Bool: out += v.toBool() ? u"true" : u"false"; break;
    case HostValue::Type::Int: out += QString::number(v.toInt()); break;
    case HostValue::Type::Double: out += QString::number(v.toDouble(), 'g', 17); break;
    case HostValue::Type::String: quote(out, v.toString()); break;
    case HostValue::Type::Bytes: out += u"bytes:" + QString::fromLatin1(v.toBytes().toHex()); break;
    case HostValue::Type::List: {
      out += u'[';
      bool first = true;
      for (const HostValue &item : v.toList()) {
        if (!first) out += u',';
        first = false;
        debugInto(out, item);
      }
      out += u']';
      break;
    }
    case HostValue::Type::Map: {
      out += u'{';
      bool first = true;
      // toMap returns a copy, so one local holds it: begin and end must come from the same map.
      // QMap iterates in key order, which makes the text independent of insertion order.
      const HostValue::Map m = v.toMap();
      for (auto it = m.cbegin(); it != m.cend(); ++it) {
        if (!first) out += u',';
        first = false;
        quote(out, it.key());
        out += u':';
        debugInto(out, it.value());
      }
      out += u'}';
      break;
    }
  }
}

}  // namespace

QString HostValue::toDebugString() const {
  QString out;
  debugInto(out, *this);
  return out;
}

}  // namespace quillon
