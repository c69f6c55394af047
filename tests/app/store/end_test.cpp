// The end of the process a few milliseconds after writes were asked for: the
// application's quit and SIGTERM let every one of them land, in the order
// asked; a hard kill leaves the file whole. A probe process (end_probe.cpp)
// writes and ends; the test reads its file as the next run would.
#include "end_probe.h"
#include "store_fixture.h"

#include "services/secure_box.h"
#include "store.h"

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quillon {
namespace {

using testkit::StoreFixture;
namespace probe = testkit::endprobe;

struct Ask {
  QString what;  // nodes | mode | sealed | signin | mode-after-list | stuck-keychain
  QString end;   // quit | term | kill
  int delayMs = 0;
  int count = 0;  // nodes of the list asked for
};

struct Ended {
  Ask ask;
  QString prefs;
  QString keychain;
  qint64 askedMs = 0;
  QProcess::ExitStatus status = QProcess::NormalExit;
  int code = -1;
  int signal = 0;  // the one that ended it, when it crashed
  QByteArray out;
};

std::string describe(const Ask &a) {
  return QStringLiteral("%1 %2 after %3 ms (%4 nodes)").arg(a.what, a.end).arg(a.delayMs).arg(a.count).toStdString();
}

// What the next run reads.
struct NextRun {
  QString token;
  QString email;
  QList<ProxyNode> nodes;
  qint64 nodesUpdatedAt = 0;
  int selected = 0;
  QString sub;
  std::optional<Json> session;
  bool sessionAt = false;
  bool planAlertShown = false;
  QString mode;
};

class StoreEndTest : public StoreFixture {
 protected:
  // Runs every probe, a few at once; each in a folder of its own.
  QList<Ended> runAll(const QList<Ask> &asks) {
    constexpr int kAtOnce = 4;
    QList<Ended> out;
    for (qsizetype first = 0; first < asks.size(); first += kAtOnce) {
      std::vector<std::unique_ptr<QProcess>> running;
      for (qsizetype i = first; i < std::min(first + kAtOnce, asks.size()); ++i) {
        const Ask &a = asks[i];
        const QString folder = dir_.path() + QStringLiteral("/run%1").arg(i);
        QDir().mkpath(folder);
        Ended e{a, folder + QStringLiteral("/Quillon.conf"), folder + QStringLiteral("/keychain.ini")};
        out.append(e);
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::SeparateChannels);
        p->start(QStringLiteral(QUILLON_STORE_END_PROBE),
                 {e.prefs, e.keychain, a.what, a.end, QString::number(a.delayMs), QString::number(a.count)});
        running.push_back(std::move(p));
      }
      for (size_t k = 0; k < running.size(); ++k) {
        QProcess &p = *running[k];
        Ended &e = out[first + static_cast<qsizetype>(k)];
        EXPECT_TRUE(p.waitForFinished(60000)) << describe(e.ask);
        e.status = p.exitStatus();
        e.code = p.exitCode();
        e.out = p.readAllStandardOutput();
        for (const QByteArray &line : e.out.split('\n'))
          if (line.startsWith("asked ")) e.askedMs = line.mid(6).toLongLong();
        EXPECT_GT(e.askedMs, 0) << describe(e.ask) << " " << p.readAllStandardError().toStdString();
      }
    }
    return out;
  }

  // Reads a probe's file through SettingsPrefs and Store, sealed values
  // opened with the key its keychain kept, as the next run would.
  NextRun nextRun(const Ended &e) {
    EXPECT_EQ(QSettings(e.prefs, QSettings::IniFormat).status(), QSettings::NoError) << describe(e.ask);
    keychain.clear();
    QSettings items(e.keychain, QSettings::IniFormat);
    for (const QString &k : items.allKeys()) keychain.insert(k, items.value(k).toString());
    Store::setBackend(std::make_shared<SettingsPrefs>(e.prefs));
    restart();
    NextRun r;
    r.token = run(Store::getToken());
    r.email = run(Store::getEmail());
    r.nodes = run(Store::getNodes());
    r.nodesUpdatedAt = run(Store::getNodesUpdatedAt());
    r.selected = run(Store::getSelected());
    r.sub = run(Store::getSub());
    r.session = run(Store::getSession());
    r.sessionAt = run(Store::getSessionAt()).has_value();
    r.planAlertShown = run(Store::backend()->value(pref::planAlertShown.toString())).isValid();
    r.mode = run(Store::getMode());
    return r;
  }

  // b's login and data, as the probe seeded them.
  static bool accountB(const NextRun &r, int listed) {
    return r.token == probe::kTokenB && r.email == probe::kEmailB && r.nodes == probe::nodes(listed, probe::kOldList) &&
           r.selected == 2 && r.sub == probe::kSubUrl && r.session.has_value() && r.sessionAt && r.planAlertShown;
  }
  // a's login over b's: b's data gone with it.
  static bool accountA(const NextRun &r) {
    return r.token == probe::kTokenA && r.email == probe::kEmailA && r.nodes.isEmpty() && r.nodesUpdatedAt == 0 &&
           r.selected == 0 && r.sub.isEmpty() && !r.session && !r.sessionAt && !r.planAlertShown;
  }

  QTemporaryDir dir_;
};

// Every kind of write, asked a few milliseconds before the application quits
// or SIGTERM comes: the next run reads all of it. A write the keychain never
// answers for gives its place up before the end's bound, so that the one
// asked after it still lands.
TEST_F(StoreEndTest, AQuitOrSigtermLetsEveryWriteAskedForLand) {
  constexpr int kLong = 5000;
  QList<Ask> asks;
  for (const QString &end : {QStringLiteral("quit"), QStringLiteral("term")}) {
    for (const int delay : {0, 2, 5, 10, 30}) {
      asks.append({QStringLiteral("nodes"), end, delay, kLong});
      asks.append({QStringLiteral("mode"), end, delay, 0});
      asks.append({QStringLiteral("sealed"), end, delay, 0});
      asks.append({QStringLiteral("signin"), end, delay, 0});
      asks.append({QStringLiteral("mode-after-list"), end, delay, kLong});
    }
    asks.append({QStringLiteral("stuck-keychain"), end, 5, 0});
  }
  for (const Ended &e : runAll(asks)) {
    SCOPED_TRACE(describe(e.ask));
    if (e.ask.end == u"quit") {
      EXPECT_EQ(e.status, QProcess::NormalExit);
      EXPECT_EQ(e.code, 0);
    } else {
      EXPECT_EQ(e.status, QProcess::CrashExit) << "SIGTERM ends it as before";
    }
    const NextRun r = nextRun(e);
    const QString &what = e.ask.what;
    if (what == u"nodes" || what == u"mode-after-list") {
      EXPECT_TRUE(r.nodes == probe::nodes(kLong, probe::kNewList)) << r.nodes.size() << " nodes";
      EXPECT_GE(r.nodesUpdatedAt, e.askedMs) << "the list's time lands with it";
    }
    if (what == u"mode" || what == u"mode-after-list" || what == u"stuck-keychain") {
      EXPECT_EQ(r.mode, QStringLiteral("Global"));
    }
    if (what == u"sealed") {
      EXPECT_EQ(r.sub, probe::kSubUrl);
      EXPECT_TRUE(
          SecureBox::isSealed(QSettings(e.prefs, QSettings::IniFormat).value(pref::subUrl.toString()).toString()));
    }
    // A write the keychain holds up is given up at the end; the one behind it lands.
    if (what == u"stuck-keychain") {
      EXPECT_EQ(r.sub, QString());
    }
    if (what == u"signin") {
      EXPECT_TRUE(accountA(r)) << r.token.toStdString() << " " << r.email.toStdString() << " nodes " << r.nodes.size();
    }
  }
}

// A hard kill at any moment of the writes: the file holds what was asked up
// to some point, in the order asked, and a login whole: b's (with b's data)
// or a's (without it), never a's token under b's e-mail.
TEST_F(StoreEndTest, AHardKillLeavesTheFileWholeAndInOrder) {
  constexpr int kLong = 5000;
  QList<Ask> asks;
  for (const int delay : {0, 1, 2, 3, 4, 5, 6, 8, 10, 15, 25, 40})
    asks.append({QStringLiteral("signin"), QStringLiteral("kill"), delay, kLong});
  for (const int delay : {0, 5, 10, 20, 30, 45, 60, 75, 90, 120, 150})
    asks.append({QStringLiteral("mode-after-list"), QStringLiteral("kill"), delay, kLong});
  for (const Ended &e : runAll(asks)) {
    SCOPED_TRACE(describe(e.ask));
    EXPECT_EQ(e.status, QProcess::CrashExit);
    const NextRun r = nextRun(e);
    if (e.ask.what == u"signin") {
      EXPECT_TRUE(accountA(r) || accountB(r, kLong))
          << r.token.toStdString() << " " << r.email.toStdString() << " nodes " << r.nodes.size();
    } else {
      const bool oldList = r.nodes == probe::nodes(probe::kOldListSize, probe::kOldList);
      const bool newList = r.nodes == probe::nodes(kLong, probe::kNewList) && r.nodesUpdatedAt >= e.askedMs;
      EXPECT_TRUE(oldList || newList) << r.nodes.size();
      if (r.mode == u"Global") {
        EXPECT_TRUE(newList) << "the mode was asked after the list";
      }
    }
  }
}

}  // namespace
}  // namespace quillon
