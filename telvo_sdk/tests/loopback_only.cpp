// Linked into every SDK test program. An SDK made without a worker of the test's own runs the
// real account-API worker, which posts its error-code fetch at once; this points it at a
// loopback port nothing listens on (an address, so no name is looked up) before main runs, so no
// test can reach the real service, under ctest or run by hand. A test's own setting wins.
#include <cstdlib>

namespace {

const bool kLoopbackOnly = [] {
  ::setenv("VMSDK_API_URL", "https://127.0.0.1:9/aaa/", 0);
  ::setenv("VMSDK_API_FALLBACK_URL", "https://127.0.0.1:9/aaa/", 0);
  return true;
}();

}  // namespace
