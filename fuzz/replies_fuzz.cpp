// Account replies come from the network: the readers must refuse any JSON value without
// crashing, and a record they accept must hold addresses that survive a print-and-reparse.
#include "telvo_protocol/api/client/replies.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

namespace client = telvo_protocol::api::client;

void check_address(const client::address& a) {
  const auto again = client::parse_ip_address(a.to_string());
  if (!again || *again != a) std::abort();
}

void run_readers(const nlohmann::json& value) {
  if (const auto info = client::read_ipinfo(value)) {
    check_address(info->IP);
  }
  if (const auto node = client::read_node(value)) {
    check_address(node->CTN);
    check_address(node->CUN);
    check_address(node->CMN);
    static_cast<void>(node->address_for(node->pe));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  run_readers(value);
  // Replies carry the records one level down ("ipinfo", "pop", "ha_pop").
  if (value.is_object() || value.is_array()) {
    for (const auto& member : value) run_readers(member);
  }
  return 0;
}
