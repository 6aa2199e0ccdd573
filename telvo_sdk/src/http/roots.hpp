#pragma once
// The public web trust roots the account API's certificate must chain to. They are built into the
// program from Debian's ca-certificates bundle when it is compiled; the system's store is never
// consulted at run time. VMSDK_CA_FILE (or the settings) replaces them, for tests and trials.
#include <string_view>

namespace vmsdk::http {

// Concatenated PEM certificates.
std::string_view builtin_roots_pem() noexcept;

}  // namespace vmsdk::http
