// The desktop's appearance as the settings portal tells it: a stand-in portal
// on the session bus, on a connection and thread of its own as the real one
// is a separate process.
#include "ui/system_appearance.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QMap>
#include <QMutex>
#include <QThread>

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Tests fill the values from their own thread while the bus calls handleMessage on the thread the
// object was moved to. That is why the map has a mutex and the counter is atomic.
class FakePortal : public QDBusVirtualObject {
 public:
  void set(const QString &group, const QString &key, const QVariant &value) {
    QMutexLocker lock(&mutex_);
    // Group and key are joined the same way as in handleMessage, e.g.
    // "org.freedesktop.appearance/color-scheme". An invalid QVariant makes the key answer as if it
    // had never been set.
    values_[group + u'/' + key] = value;
  }
  int reads() const { return reads_.loadRelaxed(); }

  QString introspect(const QString &) const override { return {}; }
  // Settings.Read answers a variant holding a variant.
  bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
    // Returning false leaves the call to QtDBus as unhandled, and it is not counted as a read.
    if (message.interface() != u"org.freedesktop.portal.Settings" || message.member() != u"Read" ||
        message.arguments().size() != 2)
      return false;
    // Counted before the lookup, so reads that end in an error count too.
    reads_.fetchAndAddRelaxed(1);
    const QString id = message.arguments()[0].toString() + u'/' + message.arguments()[1].toString();
    QVariant value;
    {
      QMutexLocker lock(&mutex_);
      value = values_.value(id);
    }
    if (!value.isValid()) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), id));
      return true;
    }
    // A plain QVariant would go out as its content's own type, so each variant level needs its own
    // QDBusVariant: 1U travels as v(v(u)).
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(value))))));
    return true;
  }

 private:
  QMutex mutex_;
  QMap<QString, QVariant> values_;
  QAtomicInt reads_;
};

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared because the environment overrides the portal. This comes before any skip, since
    // TearDown runs after a skip as well and restores from saved_.
    for (const char *name : {"QUILLON_COLOR_SCHEME", "QUILLON_REDUCE_MOTION"}) {
      saved_.append({name, qgetenv(name)});
      qunsetenv(name);
    }
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
    bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fakePortal"));
    thread_.start();
    portal_.moveToThread(&thread_);
    // The object goes up before the name, so nobody who finds the name meets an empty path. A name
    // already owned, as by a desktop's real portal, skips the test.
    if (!bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal_) ||
        !bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop")))
      GTEST_SKIP() << "the portal's name is taken on this bus";
    registered_ = true;
  }
  void TearDown() override {
    if (registered_) {
      bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
      bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    }
    // The thread must have ended before the members go: destroying a running QThread aborts. If
    // SetUp skipped before starting it, both calls do nothing.
    thread_.quit();
    thread_.wait();
    QDBusConnection::disconnectFromBus(QStringLiteral("fakePortal"));
    for (const auto &[name, value] : saved_)
      if (!value.isNull()) qputenv(name, value);
  }

  // Sends only the signal and leaves the stored values alone, so a listener has to take the new
  // value from the signal. Unlike a Read reply, the value is wrapped once.
  void emitChange(const QString &group, const QString &key, const QVariant &value) {
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                   QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    bus_.send(signal);
  }

  // Bus traffic is real: wait (in real time, briefly) for `done`.
  static bool waitFor(const std::function<bool()> &done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, so a timeout after 5 s returns false unless the condition has just come
    // true.
    return done();
  }

  FakePortal portal_;
  QThread thread_;
  // QDBusConnection has no default constructor; SetUp assigns the real connection.
  QDBusConnection bus_{QString()};
  bool registered_ = false;
  QList<std::pair<const char *, QByteArray>> saved_;
};

TEST_F(PortalTest, ReadsTheSchemeAndAnimationsAndFollowsTheirChanges) {
  portal_.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1U);
  portal_.set(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), false);
  DesktopAppearance desktop;
  // One read per key, answered before the constructor returns: no event loop has run on this
  // thread yet, so only the portal's own thread can have replied.
  EXPECT_EQ(portal_.reads(), 2);
  EXPECT_TRUE(desktop.isDark());
  EXPECT_TRUE(desktop.animationsDisabled());

  // 2 prefers light; 0 (no preference) is light too.
  QList<bool> darks;
  QObject::connect(&desktop, &SystemAppearance::darkChanged, [&](bool d) { darks.append(d); });
  emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 2U);
  ASSERT_TRUE(waitFor([&] { return !darks.isEmpty(); }));
  EXPECT_FALSE(desktop.isDark());
  // Another group's key of that name, and a value of the wrong type, change nothing.
  emitChange(QStringLiteral("org.other"), QStringLiteral("color-scheme"), 1U);
  emitChange(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QStringLiteral("dark"));
  // Also a marker: signals from one connection arrive in order, so once this one shows, the two to
  // be ignored have been handled.
  emitChange(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), true);
  ASSERT_TRUE(waitFor([&] { return !desktop.animationsDisabled(); }));
  // Had the other group's 1 been taken, a true would follow the false.
  EXPECT_EQ(darks, QList<bool>{false});
  EXPECT_FALSE(desktop.isDark());
}

TEST_F(PortalTest, TheEnvironmentWinsAndAnUnsetKeyIsLight) {
  portal_.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1U);
  qputenv("QUILLON_COLOR_SCHEME", "light");
  DesktopAppearance fixed;
  EXPECT_FALSE(fixed.isDark());
  // Removed before the next object is built, or the override would hide what the portal answers.
  qunsetenv("QUILLON_COLOR_SCHEME");

  // A portal without the keys answers an error: light, animations on.
  portal_.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant());
  DesktopAppearance unset;
  EXPECT_FALSE(unset.isDark());
  // enable-animations was never set in this test, so its read fails too and the default holds.
  EXPECT_FALSE(unset.animationsDisabled());
}

}  // namespace
}  // namespace quillon
