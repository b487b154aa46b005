#pragma once

#include <cstddef>

namespace vantry::CountingAllocator {

// This program's global operator new counts every allocation it makes, on every thread.
void reset();
std::size_t count();

}  // namespace vantry::CountingAllocator
