// The route record is a file under /var/lib that the daemon reads at every start to take out
// what a killed daemon left. A damaged or hand-edited file is outside input: the reader must
// refuse it with a short fixed reason that repeats nothing of the file, and a record it accepts
// must write back to a text that reads to the same record and writes to the same bytes again.
#include "core_daemon/route/route_record.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace rr = telvo_gui::core_daemon::route_operations::route_record;

void require(bool ok) {
  if (!ok) std::abort();
}

// The reasons name members and positions of the record ("servers[3] is not an IPv4 address").
bool plain_reason(std::string_view reason) {
  for (const char c : reason) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '[' ||
                    c == ']' || c == '-' || c == '\'';
    if (!ok) return false;
  }
  return !reason.empty() && reason.size() < 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = rr::from_json(text);
  if (!record) {
    require(plain_reason(record.error()));
    return 0;
  }
  require(!record->dns_listed_at || record->dns);
  const std::string written = rr::to_json(*record);
  const auto again = rr::from_json(written);
  require(again && *again == *record);
  require(rr::to_json(*again) == written);
  return 0;
}
