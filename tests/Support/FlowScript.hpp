#pragma once

#include <vector>

#include "Platform/FilterHost/LiveFlows.hpp"
#include "tests/Support/FlowSource.hpp"
#include "tests/Support/FlowTrace.hpp"

namespace vantry {

// Plays the connections of a source through the system's filtering as a live source would,
// honouring every verdict: each connection runs to its end on one of `threads` threads, several
// at a time, and one connection's calls come one after another. The traces follow the order in
// which the source gave the connections.
//
// As with a live source, a look that asks for more from the same offset is shown only once all
// of it is written, unless no more will come.
std::vector<FlowTrace> runFlows(LiveFlows& system, FlowSource& source, unsigned threads);

}  // namespace vantry
