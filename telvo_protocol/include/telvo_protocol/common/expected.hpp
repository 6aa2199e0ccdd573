#pragma once
// Errors are values: every fallible operation returns an expected<T, E>.
#include <tl/expected.hpp>

namespace telvo_protocol {
using tl::expected;
using tl::make_unexpected;
using tl::unexpected;
}  // namespace telvo_protocol
