// Every co_return here moves from an object that outlives the coroutine: the
// check must flag each line marked "moves", and no other.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace {

struct Shared {
  std::optional<QList<int>> cache;
  QString name;
};

Shared &shared() {
  static Shared s;
  return s;
}

class Holder {
 public:
  QCoro::Task<QString> member() { co_return name_; }  // moves
  QCoro::Task<std::shared_ptr<const int>> memberOfAnotherType() { co_return status_; }  // moves
  QCoro::Task<QList<int>> cacheThroughReference() {
    Shared &st = shared();
    co_return *st.cache;  // moves
  }
  QCoro::Task<std::optional<QList<int>>> fieldThroughReference() {
    Shared &st = shared();
    co_return st.cache;  // moves
  }
  QCoro::Task<QString> fieldOfStatic() { co_return shared().name; }  // moves
  QCoro::Task<QString> dereferencedPointer(QString *p) { co_return *p; }  // moves
  QCoro::Task<QString> throughPointerMember() { co_return other_->name_; }  // moves
  QCoro::Task<QString> referenceParameter(QString &s) { co_return s; }  // moves
  QCoro::Task<QString> elementOfAMember() { co_return names_.first(); }  // moves
  QCoro::Task<QString> fieldOfALocal() {
    Shared local;
    co_return local.name;  // moves
  }
  QCoro::Task<QString> inALambda() {
    auto f = [this]() -> QCoro::Task<QString> { co_return name_; };  // moves
    co_return co_await f();
  }
  QCoro::Task<QString> capturedByReference() {
    QString kept;
    auto f = [&kept]() -> QCoro::Task<QString> { co_return kept; };  // moves
    co_return co_await f();
  }

 private:
  QString name_;
  QStringList names_;
  std::shared_ptr<int> status_;
  Holder *other_ = nullptr;
};

}  // namespace
