// A small program around the preference store, for what only the end of a
// process shows: it asks for writes as the app does (not awaited), then ends
// a few milliseconds later the way the app ends (the application's quit,
// SIGTERM) or is killed outright; the test reads the file as the next run.
// The keychain is the fake host's, kept in a file of its own so that it
// outlives the process as a real one does.
//
// argv: preference file, keychain file, what, end, delay in ms, node count
//   what  nodes | mode | sealed | signin | mode-after-list | stuck-keychain
//         (a sealed value whose key the keychain never gives, then a mode)
//   end   quit | term | kill
//   node count: of the list asked for; for signin, of b's list before it
// Prints "asked <wall ms>" once the writes are asked for, "end <monotonic ns>"
// as the end begins.
#include "core/async.h"
#include "core/host_methods.h"
#include "diag_log.h"
#include "end_probe.h"
#include "fake_host.h"
#include "services/secure_box.h"
#include "store.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

using namespace quillon;
using namespace quillon::testkit;

void say(const QByteArray &line) { DiagLog::writeLine(STDOUT_FILENO, line); }

qint64 monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The fake host's keychain, written through to its file at every change.
void serveKeychain(FakeHost &host, const QString &file) {
  auto items = std::make_shared<QSettings>(file, QSettings::IniFormat);
  host.on(host::kSecretChannel, host::secret::get, FakeAnswer::compute([items](const FakeCall &c) {
            const QString name = c.arg(host::secret::arg::name).toString();
            return items->contains(name) ? FakeAnswer::value(items->value(name).toString()) : FakeAnswer::value();
          }));
  host.on(host::kSecretChannel, host::secret::set, FakeAnswer::compute([items](const FakeCall &c) {
            items->setValue(c.arg(host::secret::arg::name).toString(), c.arg(host::secret::arg::value).toString());
            items->sync();
            return FakeAnswer::value(true);
          }));
  host.on(host::kSecretChannel, host::secret::remove, FakeAnswer::compute([items](const FakeCall &c) {
            items->remove(c.arg(host::secret::arg::name).toString());
            items->sync();
            return FakeAnswer::value();
          }));
}

struct Args {
  QString what;
  QString end;
  int delayMs = 0;
  int count = 0;
};

// What was there before: awaited, so that only the writes asked later meet the end.
QCoro::Task<> seed(Args a) {
  if (a.what == u"nodes" || a.what == u"mode-after-list")
    co_await Store::saveNodes(endprobe::nodes(endprobe::kOldListSize, endprobe::kOldList), Store::accountEpoch());
  if (a.what == u"signin") {
    co_await Store::saveAuth(endprobe::kTokenB, endprobe::kEmailB);
    // A long list of b's makes the file the sign-in rewrites long too.
    const int listed = a.count > 0 ? a.count : endprobe::kOldListSize;
    co_await Store::saveNodes(endprobe::nodes(listed, endprobe::kOldList), Store::accountEpoch());
    co_await Store::saveSelected(2, Store::accountEpoch());
    co_await Store::saveSub(endprobe::kSubUrl, Store::accountEpoch());
    const Json session = {{"planName", "b's plan"}};
    co_await Store::saveSession(session);
    std::shared_ptr<PrefsBackend> prefs = Store::backend();
    co_await prefs->setValue(pref::planAlertShown.toString(), QStringLiteral("2026-3-02"));
    // A new process would read the sealing key from the keychain again.
    SecureBox::resetForTesting();
  }
}

void ask(const Args &a) {
  if (a.what == u"nodes") spawn(Store::saveNodes(endprobe::nodes(a.count, endprobe::kNewList), Store::accountEpoch()));
  if (a.what == u"mode") spawn(Store::saveMode(QStringLiteral("Global")));
  if (a.what == u"sealed") spawn(Store::saveSub(endprobe::kSubUrl, Store::accountEpoch()));
  if (a.what == u"signin") spawn(Store::saveAuth(endprobe::kTokenA, endprobe::kEmailA));
  if (a.what == u"stuck-keychain") {
    spawn(Store::saveSub(endprobe::kSubUrl, Store::accountEpoch()));
    spawn(Store::saveMode(QStringLiteral("Global")));
  }
  if (a.what == u"mode-after-list") {
    spawn(Store::saveNodes(endprobe::nodes(a.count, endprobe::kNewList), Store::accountEpoch()));
    spawn(Store::saveMode(QStringLiteral("Global")));
  }
}

void end(const Args &a) {
  say("end " + QByteArray::number(monotonicNs()));
  if (a.end == u"quit") QCoreApplication::quit();
  if (a.end == u"term") ::kill(::getpid(), SIGTERM);
  if (a.end == u"kill") ::raise(SIGKILL);
}

QCoro::Task<> play(Args a) {
  co_await seed(a);
  ask(a);
  say("asked " + QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
  if (a.delayMs == 0) {
    end(a);
  } else {
    QTimer::singleShot(a.delayMs, Qt::PreciseTimer, [a] { end(a); });
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 7) return 2;
  QCoreApplication app(argc, argv);
  const Args a{QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]), std::atoi(argv[5]),
               std::atoi(argv[6])};
  auto host = std::make_unique<FakeHost>();
  serveKeychain(*host, QString::fromLocal8Bit(argv[2]));
  if (a.what == u"stuck-keychain") host->once(host::kSecretChannel, host::secret::get, FakeAnswer::hold());
  Store::setBackend(std::make_shared<SettingsPrefs>(QString::fromLocal8Bit(argv[1])));
  DiagLog::setConsole([](const QString &) {});
  DiagLog::install();
  QTimer::singleShot(0, &app, [a] { spawn(play(a)); });
  const int status = app.exec();
  // The host goes before the application object, and what its going away
  // answers is delivered while there is one to deliver it.
  host.reset();
  for (int i = 0; i < 10; ++i) QCoreApplication::sendPostedEvents();
  return status;
}
