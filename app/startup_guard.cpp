/*
 * Runs a start-up step under a time limit and turns a time-out or an exception into one log line,
 * so the caller carries on either way. For an exception the line also carries a short stack,
 * captured by stackLines, made readable frame by frame and joined into a single line.
 */
#include "startup_guard.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace quillon {

namespace {

// "lib.so(_ZN3foo3barEv+0x1c) [0x7f..]" -> "lib.so: foo::bar()+0x1c".
QString readableFrame(const char *symbol) {
  const QString raw = QString::fromLocal8Bit(symbol);
  const qsizetype open = raw.indexOf(u'(');
  const qsizetype plus = raw.indexOf(u'+', open);
  const qsizetype close = raw.indexOf(u')', open);
  if (open < 0 || close < 0) return raw;
  QString module = raw.left(open);
  const qsizetype slash = module.lastIndexOf(u'/');
  if (slash >= 0) module = module.mid(slash + 1);
  // The name ends at the plus sign when one stands inside the parentheses, otherwise at the
  // closing one.
  const qsizetype nameEnd = (plus >= 0 && plus < close) ? plus : close;
  const QByteArray mangled = raw.mid(open + 1, nameEnd - open - 1).toLocal8Bit();
  const QString offset = (plus >= 0 && plus < close) ? raw.mid(plus, close - plus) : QString();
  // A frame without a symbol keeps its offset: "/usr/lib/a.so(+0x1c)" gives "a.so: +0x1c", and
  // "a.so()" gives "a.so: ?".
  if (mangled.isEmpty()) return module + QStringLiteral(": ") + (offset.isEmpty() ? QStringLiteral("?") : offset);
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free. A plain C name such as "main"
  // fails to demangle and is shown as it is.
  std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status),
                                                    std::free);
  const QString name =
      status == 0 && demangled ? QString::fromLocal8Bit(demangled.get()) : QString::fromLatin1(mangled);
  return module + QStringLiteral(": ") + name + offset;
}

}  // namespace

QStringList stackLines(int count, int skip) {
  QStringList lines;
  if (count <= 0) return lines;
  constexpr int kMax = 64;
  void *frames[kMax];
  const int n = ::backtrace(frames, kMax);
  // Frame 0 is this function.
  const int first = 1 + std::max(0, skip);
  // With skip 1, first is 2, so at least three captured frames are needed to report one.
  if (n <= first) return {QStringLiteral("(无堆栈)")};
  // One block holds the array and its strings, so only the outer pointer is freed.
  std::unique_ptr<char *, void (*)(void *)> symbols(::backtrace_symbols(frames + first, n - first), std::free);
  for (int i = 0; i < n - first && lines.size() < count; ++i) {
    // Without symbols the raw addresses are listed, indexed from first to match the same frames.
    if (symbols) {
      lines.append(readableFrame(symbols.get()[i]));
    } else {
      lines.append(QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(frames[first + i]), 16));
    }
  }
  if (lines.isEmpty()) lines.append(QStringLiteral("(无堆栈)"));
  return lines;
}

QString joinStack(const QStringList &lines) { return lines.join(QStringLiteral(" ↩ ")); }

QString startupTimeoutLine(const QString &label, Millis timeout) {
  return QStringLiteral("启动步骤「") + label + QStringLiteral("」超过 ") + QString::number(timeout.count()) +
         QStringLiteral(" 毫秒没回，用默认值继续");
}

QString startupErrorLine(const QString &label, const QString &error, const QStringList &stack) {
  return QStringLiteral("启动步骤「") + label + QStringLiteral("」出错，用默认值继续：") + error +
         QStringLiteral(" | ") + joinStack(stack);
}

QCoro::Task<> StartupGuard::stepVoid(QString label, std::function<QCoro::Task<>()> operation, Millis timeout,
                                     StartupLog log) {
  try {
    QCoro::Task<> task = operation();
    const bool done = co_await withTimeout(std::move(task), timeout);
    if (!done) log(startupTimeoutLine(label, timeout));
  } catch (...) {
    // The stack is taken in this handler, after unwinding, so it shows who was running the step,
    // not where the exception was thrown.
    log(startupErrorLine(label, describeException(std::current_exception()), stackLines(3, 1)));
  }
}

}  // namespace quillon
