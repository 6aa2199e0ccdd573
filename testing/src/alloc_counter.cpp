/*
 * Replaces the program's global operator new and delete with versions over malloc and free that
 * count allocations per thread and can be made to fail on demand. The nothrow forms call
 * allocate() directly, the others go through allocate_or_throw(), which turns a null into
 * bad_alloc. A test compares thread_allocations() before and after the code it examines, or keeps
 * a FailAllocations object alive while allocations should fail. Both the count and the switch are
 * thread-local, so other threads neither add to the count nor see the failures.
 */
#include "testing/alloc_counter.hpp"

#include <cstdlib>
#include <new>
#include <utility>

// The replacement pairs malloc with free; GCC cannot see that pairing once both are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts attempts, including those refused, and is not lowered by a delete; only the difference
// between two readings means something.
thread_local std::size_t t_allocations = 0;
thread_local bool t_failing = false;

void* allocate(std::size_t size, std::size_t align) noexcept {
  ++t_allocations;
  if (t_failing) return nullptr;
  // malloc(0) may return null, which the callers would take for a failure.
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: 100 bytes at 64 become 163 / 64 * 64 = 128.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  if (void* p = allocate(size, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace testing_support {
std::size_t thread_allocations() noexcept {
  return t_allocations;
}

// Keeps the earlier state, so that when objects are nested the end of the inner one leaves
// allocations failing. Create and destroy it on the same thread, since the switch belongs to the
// thread.
FailAllocations::FailAllocations() noexcept : previous_(std::exchange(t_failing, true)) {}
FailAllocations::~FailAllocations() { t_failing = previous_; }
}  // namespace testing_support

// Every form is replaced, so that each allocation and its release meet the same allocator.
void* operator new(std::size_t n) {
  return allocate_or_throw(n, 0);
}
void* operator new[](std::size_t n) {
  return allocate_or_throw(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
