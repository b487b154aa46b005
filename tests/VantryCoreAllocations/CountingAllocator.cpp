/*
 * Replaces the program's global operator new and delete with forms built on malloc and free, and
 * counts each request in one atomic shared by all threads. The throwing forms go through
 * allocateOrThrow and the nothrow ones straight to allocate, where the counting happens. A test
 * calls reset, runs the code in question and reads count; direct calls to malloc and releases are
 * not counted.
 */
#include "tests/VantryCoreAllocations/CountingAllocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Relaxed order is enough, as the number guards no other data.
std::atomic<std::size_t> allocations{0};

// Counts before trying, so a failed request counts too; returns null on failure.
void* allocate(std::size_t size, std::size_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may answer a request for zero bytes with null, which allocateOrThrow would take for
  // exhausted memory.
  if (size == 0) {
    size = 1;
  }
  // The forms without an alignment pass 0 and leave here, which also keeps 0 out of the division
  // below. There 100 bytes aligned to 64 become 163 / 64 * 64 = 128.
  if (alignment <= alignof(std::max_align_t)) {
    return std::malloc(size);
  }
  // aligned_alloc wants a size that is a multiple of the alignment.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  if (void* memory = allocate(size, alignment)) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

namespace vantry::CountingAllocator {

void reset() { allocations.store(0, std::memory_order_relaxed); }
std::size_t count() { return allocations.load(std::memory_order_relaxed); }

}  // namespace vantry::CountingAllocator

void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}

// free releases memory from both malloc and aligned_alloc, so the forms below can ignore the size
// and alignment they are given.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
