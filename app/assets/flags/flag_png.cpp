// Build-time tool: renders flag SVGs to PNGs of one size.
//   quillon_flag_png <out dir> <width> <height> <file.svg>...
// Each <name>.svg becomes <out dir>/<name>.png. Exits non-zero on any failure.
#include <QDir>
#include <QFileInfo>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  // The program's own name is args[0], so five entries mean one SVG at least.
  if (args.size() < 5) {
    std::fprintf(stderr, "usage: quillon_flag_png <out dir> <width> <height> <file.svg>...\n");
    return 2;
  }
  const QDir out(args[1]);
  bool okW = false, okH = false;
  const int width = args[2].toInt(&okW), height = args[3].toInt(&okH);
  // Bad arguments and an output folder that can't be made exit with 2, a failing flag with 1.
  if (!okW || !okH || width <= 0 || height <= 0 || !QDir().mkpath(out.path())) return 2;
  for (qsizetype i = 4; i < args.size(); ++i) {
    QSvgRenderer svg(args[i]);
    if (!svg.isValid()) {
      std::fprintf(stderr, "cannot read %s\n", qPrintable(args[i]));
      return 1;
    }
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; areas the SVG leaves bare must be cleared first.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Fills the whole image, so the proportions come from width and height, not from the SVG.
    svg.render(&painter, QRectF(0, 0, width, height));
    painter.end();
    // Drops only the last suffix: a.b.svg becomes a.b.png.
    const QString target = out.filePath(QFileInfo(args[i]).completeBaseName() + QStringLiteral(".png"));
    if (!image.save(target, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(target));
      return 1;
    }
  }
  return 0;
}
