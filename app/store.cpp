#include "store.h"

#include <QSettings>

namespace quillon {

// ---- Backends

PrefsBackend::~PrefsBackend() = default;

SettingsPrefs::SettingsPrefs()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kOrganisation.toString(),
                                            kApplication.toString())) {}

SettingsPrefs::SettingsPrefs(const QString &iniPath)
    : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

SettingsPrefs::~SettingsPrefs() = default;

QString SettingsPrefs::fileName() const { return settings_->fileName(); }

void SettingsPrefs::sync() {
  settings_->sync();
  if (settings_->status() != QSettings::NoError)
    throw PrefsError("preference store could not be written: " + settings_->fileName().toStdString());
}

QCoro::Task<> SettingsPrefs::ready() { co_return; }

QCoro::Task<QVariant> SettingsPrefs::value(QString key) {
  co_return settings_->contains(key) ? settings_->value(key) : QVariant();
}

QCoro::Task<> SettingsPrefs::setValue(QString key, QVariant value) {
  settings_->setValue(key, value);
  sync();
  co_return;
}

QCoro::Task<> SettingsPrefs::remove(QString key) {
  settings_->remove(key);
  sync();
  co_return;
}

namespace {

struct StoreState {
  std::shared_ptr<PrefsBackend> backend;
};

StoreState &storeState() {
  static StoreState s;
  return s;
}

}  // namespace

std::shared_ptr<PrefsBackend> Store::backend() {
  StoreState &s = storeState();
  if (!s.backend) s.backend = std::make_shared<SettingsPrefs>();
  return s.backend;
}

void Store::setBackend(std::shared_ptr<PrefsBackend> backend) { storeState().backend = std::move(backend); }

}  // namespace quillon
