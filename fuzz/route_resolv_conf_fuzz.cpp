// The daemon rewrites the system's name server file from whatever it finds there, so the reader
// sees outside input. It must never crash; a rejection must name the line and a fixed reason and
// nothing of the content; and what it accepts must come back from the writer in a form that reads
// to the same model and writes to the same bytes, also after the daemon's two edits.
#include "core_daemon/route/resolv_conf.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace rc = telvo_gui::core_daemon::route_operations::resolv_conf;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The reasons are fixed texts over the known keywords, so anything else came from the input.
bool plain_reason(std::string_view reason) {
  for (const char c : reason) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == ':' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return !reason.empty() && reason.size() < 48;
}

void round_trip(const rc::Config& config) {
  const std::string text = rc::render(config);
  check(text.empty() || text.back() == '\n');
  const auto again = rc::parse(text);
  check(again.has_value());
  check(*again == config);
  check(rc::render(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = rc::parse(text);
  if (!parsed) {
    const rc::ParseError& error = parsed.error();
    check(error.line >= 1 && error.line <= size + 1);
    check(plain_reason(error.reason));
    return 0;
  }
  round_trip(*parsed);

  // The address of the edits comes from the input too, so that it sometimes matches.
  const rc::address_v4 dns(
      size >= 4 ? (std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3])
                : 0);
  rc::Config edited = *parsed;
  rc::put_first(edited, dns);
  check(edited.nameservers.size() == parsed->nameservers.size() + 1);
  round_trip(edited);
  rc::take_out(edited, dns);
  for (const auto& nameserver : edited.nameservers)
    check(!(nameserver.zone.empty() && nameserver == rc::Nameserver{dns, {}}));
  round_trip(edited);
  return 0;
}
