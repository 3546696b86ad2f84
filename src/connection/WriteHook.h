// A test hook: how many connections of the process have a writer at work now (the sender or a
// blocking caller holding the right to write their requests), so that a test can act while a
// write waits on a stalled link, or once nothing is being written, instead of hoping it does.
#pragma once

#include <atomic>

namespace Nyx::TestHooks {

inline std::atomic<int> writesUnderWay{0};

}  // namespace Nyx::TestHooks
