// Writes the seal's glyph outline table (app/ui/seal_glyphs.cpp) from a font,
// so the app never needs the font file to draw its seal.
//
//   seal-glyphs <output.cpp> [font file] [copyright file]
//
// Each glyph becomes its bounding box and a flat op list (0 move, 1 line,
// 2 quadratic, 3 cubic, 4 close) with y growing upward, 1000 units to the em.
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRawFont>
#include <QRegularExpression>
#include <QTextStream>

#include <cmath>
#include <cstdio>

namespace {

const QString kGlyphs[] = {QStringLiteral("羽"), QStringLiteral("笺")};
const char *kFamily = "Noto Serif CJK SC";

QString num(double v) {
  const double r = std::round(v * 100) / 100;
  return QString::number(r == 0 ? 0.0 : r, 'g', 10);
}

// The font's licence paragraph from a Debian copyright file, as comment lines.
QStringList licence(const QString &copyrightFile) {
  QFile f(copyrightFile);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QString text = QString::fromUtf8(f.readAll());
  QStringList out;
  // The upstream "Files: *" stanza names the holder and licence.
  const auto stanza = QRegularExpression(QStringLiteral("\\nFiles: \\*\\n((?:[^\\n]+\\n)+)")).match(text);
  if (stanza.hasMatch()) out << stanza.captured(1).trimmed().split(u'\n');
  const auto body = QRegularExpression(QStringLiteral("\\nLicense: SIL-1.1\\n((?: [^\\n]*\\n)+)")).match(text);
  if (body.hasMatch()) {
    out << QString();
    for (QString line : body.captured(1).split(u'\n')) {
      line = line.mid(1);
      out << (line == u"." ? QString() : line);
    }
  }
  while (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
  return out;
}

// A name of the font's name table (0 is its copyright notice), from a
// Windows Unicode record.
QString fontName(const QRawFont &raw, quint16 id) {
  const QByteArray t = raw.fontTable("name");
  const auto u16 = [&](qsizetype at) {
    return at + 2 <= t.size() ? quint16((quint8(t[at]) << 8) | quint8(t[at + 1])) : quint16(0);
  };
  const quint16 count = u16(2), strings = u16(4);
  for (quint16 i = 0; i < count; ++i) {
    const qsizetype r = 6 + 12 * i;
    if (u16(r) != 3 || u16(r + 6) != id) continue;
    const qsizetype at = strings + u16(r + 10), len = u16(r + 8);
    if (at + len > t.size()) break;
    QString out;
    for (qsizetype k = 0; k + 1 < len; k += 2) out += QChar(u16(at + k));
    return out;
  }
  return {};
}

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: seal-glyphs <output.cpp> [font file] [copyright file]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const QString fontFile = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                    : QStringLiteral("/usr/share/fonts/opentype/noto/NotoSerifCJK-Black.ttc");
  const QString copyright =
      argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("/usr/share/doc/fonts-noto-cjk/copyright");

  if (QFontDatabase::addApplicationFont(fontFile) < 0) {
    std::fprintf(stderr, "seal-glyphs: cannot load %s\n", qPrintable(fontFile));
    return 1;
  }
  QFont font(QString::fromLatin1(kFamily));
  font.setWeight(QFont::Black);
  font.setPixelSize(1000);
  font.setStyleStrategy(QFont::NoFontMerging);
  const QRawFont raw = QRawFont::fromFont(font);
  if (!raw.isValid() || raw.familyName() != QLatin1String(kFamily)) {
    std::fprintf(stderr, "seal-glyphs: %s is not in %s\n", kFamily, qPrintable(fontFile));
    return 1;
  }

  QString body;
  QTextStream s(&body);
  QStringList entries;
  int index = 0;
  for (const QString &glyph : kGlyphs) {
    const QList<quint32> ids = raw.glyphIndexesForString(glyph);
    if (ids.size() != 1 || ids[0] == 0) {
      std::fprintf(stderr, "seal-glyphs: the font has no %s\n", qPrintable(glyph));
      return 1;
    }
    QPainterPath path = raw.pathForGlyph(ids[0]);
    const QRectF box = path.boundingRect();
    QStringList ops;
    bool open = false;
    for (int i = 0; i < path.elementCount(); ++i) {
      const QPainterPath::Element e = path.elementAt(i);
      switch (e.type) {
        case QPainterPath::MoveToElement:
          if (open) ops << QStringLiteral("4");
          ops << QStringLiteral("0") << num(e.x) << num(-e.y);
          open = true;
          break;
        case QPainterPath::LineToElement: ops << QStringLiteral("1") << num(e.x) << num(-e.y); break;
        case QPainterPath::CurveToElement: {
          const auto c2 = path.elementAt(i + 1), to = path.elementAt(i + 2);
          ops << QStringLiteral("3") << num(e.x) << num(-e.y) << num(c2.x) << num(-c2.y) << num(to.x) << num(-to.y);
          i += 2;
          break;
        }
        default: break;
      }
    }
    if (open) ops << QStringLiteral("4");
    const QString name = QStringLiteral("kOps%1").arg(index++);
    s << "// " << glyph << ", " << ops.size() << " numbers.\n";
    s << "constexpr double " << name << "[] = {\n";
    for (qsizetype i = 0; i < ops.size(); i += 16) s << "    " << ops.mid(i, 16).join(QStringLiteral(", ")) << ",\n";
    s << "};\n\n";
    entries << QStringLiteral("      {QStringLiteral(\"%1\"), {{%2, %3, %4, %5}, %6}},")
                   .arg(glyph, num(box.left()), num(-box.bottom()), num(box.right()), num(-box.top()), name);
  }

  QFile file(out);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    std::fprintf(stderr, "seal-glyphs: cannot write %s\n", qPrintable(out));
    return 1;
  }
  QTextStream o(&file);
  o << "// Generated by scripts/seal-glyphs from " << raw.familyName() << " " << raw.styleName() << " ("
    << fontFile.section(u'/', -1) << "); do not edit.\n";
  o << "// The outlines are the font's own, under its licence:\n//\n";
  const QString notice = fontName(raw, 0);
  if (!notice.isEmpty()) o << "// " << notice << "\n//\n";
  for (const QString &line : licence(copyright))
    o << (line.isEmpty() ? QStringLiteral("//") : QStringLiteral("// ") + line) << "\n";
  o << "\n// clang-format off\n#include \"ui/seal.h\"\n\n#include <QHash>\n\nnamespace quillon {\nnamespace {\n\n";
  o << body;
  o << "}  // namespace\n\nconst SealGlyphOutline *sealGlyphOutline(const QString &glyph) {\n";
  o << "  static const QHash<QString, SealGlyphOutline> table{\n" << entries.join(u'\n') << "\n  };\n";
  o << "  const auto it = table.constFind(glyph);\n  return it == table.cend() ? nullptr : &*it;\n}\n\n}  // namespace quillon\n";
  return 0;
}
