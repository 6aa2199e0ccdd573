#pragma once
// The slot the engine installs QoS rules into and the uplink reads them from. The rule table
// itself is not built yet: until it is, the slot holds the rule text as received, which is enough
// for the engine to replace it under the same lock the real table will use. Swapping the alias
// below for the real table type is the only change the engine needs.
#include <string>
#include <string_view>

namespace vmsdk {

struct PendingQosRules {
  std::string source;  // the service's rule text, unparsed

  static PendingQosRules from_str(std::string_view text) { return PendingQosRules{std::string(text)}; }
};

using QosTable = PendingQosRules;

}  // namespace vmsdk
