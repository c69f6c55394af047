// The layout audit as an expectation, for the tests that make pictures: what
// a picture shows holds the sweep's rules (nothing outside its parent, no two
// controls overlapping, no cut that hides a digit or a title, no word split,
// nothing squeezed). Link quillon_layout_audit.
//
//   EXPECT_TRUE(laidOut(&window)) << name;
#pragma once

#include "layout_audit.h"

#include <gtest/gtest.h>

namespace quillon::testkit {

inline ::testing::AssertionResult laidOut(QWidget *window, const QSet<QString> &titles = {}) {
  LayoutAudit audit;
  audit.titles = titles;
  LayoutAudit::paintAll(window, 1);  // painted labels note what they cut
  const QList<LayoutFinding> found = audit.run(window);
  if (found.isEmpty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failed = ::testing::AssertionFailure();
  for (const LayoutFinding &f : found) failed << "\n  " << f.what.toStdString();
  return failed;
}

}  // namespace quillon::testkit
