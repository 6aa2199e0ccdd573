#pragma once
// The account API's replies as JSON: read with a bound on nesting, since a reply is outside input.
// Apart from the HTTP layer so that the reader can be taken alone (its fuzz target needs nothing else).
#include "telvo_protocol/common/expected.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vmsdk::http {

// The JSON reader as the layer uses it: one value with only white space around it, at most
// `depth_limit` levels deep. The failure text says what was expected and where, and never repeats
// the body's own text (a reply may carry keys).
telvo_protocol::expected<nlohmann::json, std::string> parse_json(const std::string& text,
                                                                 int depth_limit);

}  // namespace vmsdk::http
