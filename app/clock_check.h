// Measures the local clock's offset against four public HTTPS time sources:
// each answers a HEAD request with a Date header; the median wins when at
// least two answers agree with it within 5 s.
#pragma once

#include "core/clock.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace quillon {

class ClockCheck {
 public:
  // Local minus server in whole seconds, or nullopt when the sources do not
  // allow a conclusion (the reason is logged). Does not record the result.
  static QCoro::Task<std::optional<qint64>> measure(Millis timeout = Millis(8000));

  // The four sources in the order they are asked.
  static QStringList endpoints();
  // Tests point the check at loopback servers; an empty list restores the
  // public sources.
  static void setEndpointsForTest(const QStringList &urls);

  // One source: a fresh client, HEAD, the Date header against the midpoint of
  // the exchange. nullopt on any failure or without a Date header.
  static QCoro::Task<std::optional<qint64>> _one(QString url, Millis timeout);

  // The verdict over the answers that came back (logs its reasoning).
  static std::optional<qint64> conclude(QList<qint64> results);
};

}  // namespace quillon
