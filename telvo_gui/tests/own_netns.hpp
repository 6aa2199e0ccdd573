#pragma once
// For test programs that run all their cases in a network namespace of their own: the move into
// it (from main, before any case), the reason every case is skipped when that is impossible, and
// ip(8) run without a shell to shape the namespace's links and routes.
#include "testing/netns_setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace testing_support::own_netns {

using testing_support::netns_setup::ip;
using testing_support::netns_setup::ip_program;

// Empty when the namespace is ready.
inline std::string& skip_reason() {
  static std::string reason;
  return reason;
}

#define SKIP_WITHOUT_NAMESPACE()                                                   \
  do {                                                                             \
    if (!::testing_support::own_netns::skip_reason().empty())                      \
      GTEST_SKIP() << ::testing_support::own_netns::skip_reason();                 \
  } while (false)

#define IP(...) ASSERT_EQ(::testing_support::netns_setup::ip({__VA_ARGS__}), 0) << "ip " << #__VA_ARGS__

// Moves the process into a new network namespace with its loopback up and checks what the cases
// need; on any failure skip_reason() says why. Call from main before the threads start.
inline void enter(bool needs_ip, const char* root_reason) {
  skip_reason() = ::geteuid() != 0 ? std::string(root_reason) : netns_setup::enter_own_netns(needs_ip);
}

}  // namespace testing_support::own_netns
