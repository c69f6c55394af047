// Heavy outside headers that most sources of the model, the message encoding
// and the catalogue include (Qt Core, nlohmann, the standard library), compiled
// once per build. Outside headers only: editing one of ours must not rebuild
// it. Sources still include what they use; the analysis compiles them without.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>
#include <QVariant>

#include <nlohmann/json.hpp>
