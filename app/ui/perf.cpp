#include "ui/perf.h"

namespace quillon {

QCoro::Task<> AppPerf::load() { co_return; }

}  // namespace quillon
