#pragma once
// Waiting for an event that brings no notification of its own (a thread's end, a count kept by
// another component): the condition is looked at again every millisecond or two. The time limit
// only keeps a broken program from hanging; a test never depends on it being short.
#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support
