// The web-engine program's stand-in: it speaks the lines of
// app/webview/web_engine_process.h on standard input and output and holds no
// browser. Every load finishes at once on a page titled "Quillon Panel";
// every request script is answered as QUILLON_WEBENGINE_STANDIN says:
//
//   (unset)     {"id", "status": 200, "body": "{}"}
//   long:N      a posted answer whose body is N bytes of "x", written in
//               pieces as it goes (never held whole), as a page would post it
//   die-on-run  the program ends (as if killed) when a request comes
//   die-on-load the program ends when its first page is asked for
//
// It ends when its input closes.
#include "web_engine_process.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

using namespace quillon::webengine;

void out(const QByteArray &bytes) {
  const char *p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(0);  // the app is gone
    p += n;
    left -= n;
  }
}

void tell(const QJsonObject &message) { out(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n'); }

void answer(const QString &id, const QByteArray &mode) {
  if (mode == "die-on-run") ::raise(SIGKILL);
  if (mode.startsWith("long:")) {
    const long long n = mode.mid(5).toLongLong();
    out(R"({"posted":"{\"id\":\")" + id.toLatin1() + R"(\",\"status\":200,\"body\":\")");
    const QByteArray piece(1 << 20, 'x');
    for (long long left = n; left > 0; left -= piece.size()) out(left >= piece.size() ? piece : piece.left(left));
    out(R"(\"}"})"
        "\n");
    return;
  }
  const QJsonObject posted{
      {QStringLiteral("id"), id}, {QStringLiteral("status"), 200}, {QStringLiteral("body"), QStringLiteral("{}")}};
  tell(QJsonObject{
      {QLatin1StringView(key::posted), QString::fromUtf8(QJsonDocument(posted).toJson(QJsonDocument::Compact))}});
}

}  // namespace

int main() {
  const QByteArray mode = qgetenv("QUILLON_WEBENGINE_STANDIN");
  static const QRegularExpression idOf(QStringLiteral(R"re(var id = "(r[0-9a-f]{32})")re"));
  for (std::string text; std::getline(std::cin, text);) {
    const QJsonObject m = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    if (m.contains(QLatin1StringView(key::load))) {
      if (mode == "die-on-load") ::raise(SIGKILL);
      tell(QJsonObject{{QLatin1StringView(key::finished), true}});
    } else if (m.contains(QLatin1StringView(key::eval))) {
      tell(QJsonObject{{QLatin1StringView(key::result), m.value(QLatin1StringView(key::id))},
                       {QLatin1StringView(key::text), QStringLiteral("Quillon Panel")}});
    } else if (m.contains(QLatin1StringView(key::run))) {
      const QRegularExpressionMatch id = idOf.match(m.value(QLatin1StringView(key::run)).toString());
      if (id.hasMatch()) answer(id.captured(1), mode);
    }
  }
  return 0;
}
