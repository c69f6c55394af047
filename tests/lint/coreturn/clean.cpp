// Every co_return here leaves the objects that outlive the coroutine as they
// were: the check must pass this file.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace {

// These coroutines return through forms the check must accept: copies, locals and by-value
// parameters, const objects, scalars, and one std::move that is written out. The awaiting methods
// run another coroutine and return its result, a temporary.
struct Shared {
  std::optional<QList<int>> cache;
};

Shared &shared() {
  static Shared s;
  return s;
}

class Holder {
 public:
  QCoro::Task<> nothing() { co_return; }
  QCoro::Task<QString> local() {
    QString s = name_;
    co_return s;
  }
  QCoro::Task<QString> parameter(QString s) { co_return s; }
  QCoro::Task<QString> copy() { co_return QString(name_); }
  QCoro::Task<QList<int>> copyOfTheCache() { co_return QList<int>(*shared().cache); }
  QCoro::Task<std::shared_ptr<const int>> convertedCopy() { co_return std::shared_ptr<const int>(status_); }
  QCoro::Task<QString> movedOnPurpose() { co_return std::move(name_); }
  QCoro::Task<QString> temporary() { co_return name_ + QStringLiteral("!"); }
  QCoro::Task<QString> constMember() const { co_return name_; }
  // The const reference matters: even when treated as an rvalue, a const QString can only be
  // copied.
  QCoro::Task<QString> constReference(const QString &s) { co_return s; }
  // constFirst() yields a const reference, so the list keeps its element; first() would allow a
  // move.
  QCoro::Task<QString> constElement() { co_return names_.constFirst(); }
  QCoro::Task<int> scalarMember() { co_return count_; }
  QCoro::Task<Holder *> pointerMember() { co_return other_; }
  QCoro::Task<QString> awaited() { co_return co_await local(); }
  QCoro::Task<QString> capturedByCopy() {
    // The closure owns kept, so f must live until the awaited coroutine ends.
    auto f = [kept = name_]() -> QCoro::Task<QString> { co_return kept; };
    co_return co_await f();
  }

 private:
  QString name_;
  QStringList names_;
  std::shared_ptr<int> status_;
  int count_ = 0;
  Holder *other_ = nullptr;
};

}  // namespace
