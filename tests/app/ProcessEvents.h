// Lets the offscreen application deliver what is queued (posted events,
// queued signals, deferred deletions), `rounds` deep.
#pragma once

#include <QCoreApplication>

namespace vexo::test {

inline void settle(int rounds = 3) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
}

}  // namespace vexo::test
