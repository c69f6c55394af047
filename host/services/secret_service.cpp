#include "services/secret_service.h"

#include "core/host_methods.h"

#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>
#include <QObject>

namespace quillon {

namespace {

using namespace Qt::StringLiterals;
using StringMap = QMap<QString, QString>;

const QString kNameRule = u"Must match [a-z0-9_]{1,64}"_s;

QString errorCode(QKeychain::Error error) {
  switch (error) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser: return SecretService::kDenied.toString();
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return SecretService::kUnavailable.toString();
    default: return SecretService::kFailed.toString();
  }
}

void answerJobError(const HostReply &reply, const QKeychain::Job &job) {
  reply.error(errorCode(job.error()), job.errorString());
}

// Checks the arguments every method shares; answers the app and gives "" when
// they do not hold.
QString nameOf(const HostCall &call, const HostReply &reply) {
  const HostValue name = call.args.value(host::secret::arg::name);
  if (!call.args.isMap() || !name.isString() || !SecretService::validName(name.toString())) {
    reply.error(SecretService::kBadArgs.toString(), kNameRule);
    return {};
  }
  return name.toString();
}

template <typename JobT>
JobT *newJob(const QString &service, const QString &name) {
  auto *job = new JobT(service);  // deletes itself once finished
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(name);
  return job;
}

// QtKeychain reads an item of a locked collection as "not found". Before
// answering "absent", ask the Secret Service whether such an item exists at
// all: a locked one is an error, not a missing key (an app that took it for
// missing would make a new key and lose every value sealed with the old one).
void confirmAbsent(const QString &service, const QString &name, const HostReply &reply) {
  static const bool registered = [] {
    qDBusRegisterMetaType<StringMap>();
    return true;
  }();
  Q_UNUSED(registered);

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    reply.error(SecretService::kUnavailable.toString(), u"no session bus"_s);
    return;
  }
  QDBusMessage search = QDBusMessage::createMethodCall(u"org.freedesktop.secrets"_s, u"/org/freedesktop/secrets"_s,
                                                       u"org.freedesktop.Secret.Service"_s, u"SearchItems"_s);
  // The attributes QtKeychain files its items under.
  search << QVariant::fromValue(StringMap{{u"user"_s, name}, {u"server"_s, service}});
  auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(search, 10000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [reply](QDBusPendingCallWatcher *w) {
    w->deleteLater();
    const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> found = *w;
    if (found.isError() && found.error().type() == QDBusError::ServiceUnknown) {
      // No Secret Service at all: QtKeychain used another keyring (KWallet),
      // which reports only what is really missing.
      reply.value();
    } else if (found.isError()) {
      reply.error(SecretService::kUnavailable.toString(), found.error().message());
    } else if (!found.argumentAt<1>().isEmpty()) {
      reply.error(SecretService::kLocked.toString(), u"the keyring holding the item is locked"_s);
    } else if (!found.argumentAt<0>().isEmpty()) {
      reply.error(SecretService::kFailed.toString(), u"the item exists but could not be read"_s);
    } else {
      reply.value();  // definitely absent
    }
  });
}

}  // namespace

bool SecretService::validName(QStringView name) {
  if (name.isEmpty() || name.size() > 64) return false;
  for (QChar c : name) {
    const char16_t u = c.unicode();
    if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_')) return false;
  }
  return true;
}

void SecretService::install(HostEndpoint &endpoint) const {
  using namespace host;
  const QString service = service_;

  endpoint.on(kSecretChannel, secret::set, [service](const HostCall &call, HostReply reply) {
    const QString name = nameOf(call, reply);
    if (name.isEmpty()) return;
    const HostValue value = call.args.value(secret::arg::value);
    if (!value.isString()) {
      reply.error(kBadArgs.toString(), u"value must be a text"_s);
      return;
    }
    auto *job = newJob<QKeychain::WritePasswordJob>(service, name);
    job->setTextData(value.toString());
    QObject::connect(job, &QKeychain::Job::finished, job, [reply](QKeychain::Job *j) {
      if (j->error() == QKeychain::NoError) reply.value(true);
      else answerJobError(reply, *j);
    });
    job->start();
  });

  endpoint.on(kSecretChannel, secret::get, [service](const HostCall &call, HostReply reply) {
    const QString name = nameOf(call, reply);
    if (name.isEmpty()) return;
    auto *job = newJob<QKeychain::ReadPasswordJob>(service, name);
    QObject::connect(job, &QKeychain::Job::finished, job, [reply, service, name](QKeychain::Job *j) {
      if (j->error() == QKeychain::NoError) reply.value(static_cast<QKeychain::ReadPasswordJob *>(j)->textData());
      else if (j->error() == QKeychain::EntryNotFound) confirmAbsent(service, name, reply);
      else answerJobError(reply, *j);
    });
    job->start();
  });

  endpoint.on(kSecretChannel, secret::remove, [service](const HostCall &call, HostReply reply) {
    const QString name = nameOf(call, reply);
    if (name.isEmpty()) return;
    auto *job = newJob<QKeychain::DeletePasswordJob>(service, name);
    QObject::connect(job, &QKeychain::Job::finished, job, [reply, service, name](QKeychain::Job *j) {
      // Deleting what is not there leaves the keychain as asked; but a locked
      // item is skipped without a word, so check that it is really gone.
      if (j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound)
        confirmAbsent(service, name, reply);
      else answerJobError(reply, *j);
    });
    job->start();
  });
}

}  // namespace quillon
