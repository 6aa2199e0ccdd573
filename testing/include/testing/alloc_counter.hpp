#pragma once
// Counts heap allocations made through operator new by the calling thread, so a test can show
// that a hot path allocates nothing while other threads (an SDK's, a peer's) go on as they like;
// and makes them fail on the calling thread, so a test can reach the roads of an exhausted heap.
// Linking a test that uses AllocationCount replaces the global operator new and delete for that
// program; programs that do not use it keep the standard ones.
#include <cstddef>

namespace testing_support {

// Allocations by this thread since the process started.
std::size_t thread_allocations() noexcept;

class AllocationCount {
 public:
  AllocationCount() noexcept : start_(thread_allocations()) {}
  // Allocations by this thread since construction.
  std::size_t count() const noexcept { return thread_allocations() - start_; }

 private:
  std::size_t start_;
};

// While one lives, every allocation through operator new on this thread fails: the throwing
// forms throw std::bad_alloc, the nothrow forms return null. Other threads are not affected.
class FailAllocations {
 public:
  FailAllocations() noexcept;
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

 private:
  bool previous_;
};

}  // namespace testing_support
