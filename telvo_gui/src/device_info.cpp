/*
 * Gathers facts about the machine from small system files, gethostname and getifaddrs, and turns
 * them into the strings sent to the daemon. read_facts fills a Facts and leaves a field unset when
 * its source cannot be read; only the address list carries an error text. The formatting functions
 * work on what they are handed, while platform walks the power supply directory itself.
 */
#include "device_info.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace telvo_gui::device_info {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  // With NUL as the delimiter the newlines are kept, so a whole text file arrives in one string.
  std::getline(in, text, '\0');
  if (text.size() > 4096) text.resize(4096);
  return text;
}

// A value of os-release(5): unquoted, or in single or double quotes.
std::string unquote(std::string_view value) {
  value = trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the character after it kept as it is; a lone backslash at the end
    // stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

void read_os_release(const std::filesystem::path& path, Facts& facts) {
  auto text = read_small_file(path);
  // The fallback is for a file that cannot be opened; an empty one yields an empty string and ends
  // the search.
  if (!text) text = read_small_file("/usr/lib/os-release");
  if (!text) return;
  std::size_t start = 0;
  while (start < text->size()) {
    // A last line without a newline makes find return npos, which min turns into the text's
    // length.
    const std::size_t end = std::min(text->find('\n', start), text->size());
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (line.starts_with("NAME=")) facts.os_name = unquote(line.substr(5));
    if (line.starts_with("VERSION_ID=")) facts.os_version = unquote(line.substr(11));
  }
}

std::optional<std::uint64_t> read_number(const std::filesystem::path& path) {
  const auto text = read_small_file(path);
  if (!text) return std::nullopt;
  const std::string_view digits = trim(*text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be digits: "5000" parses, while "5000x" and an empty file give nullopt.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

Facts read_facts(const std::filesystem::path& os_release) {
  Facts facts;
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a name cut to fit is still terminated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') facts.host_name = host;
  read_os_release(os_release, facts);

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    facts.hardware_addresses = telvo_protocol::make_unexpected(
        fmt::format("Os {{ code: {}, kind: Other, message: \"{}\" }}", errno, std::strerror(errno)));
    return facts;
  }
  std::vector<HardwareAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface may have no address at all; AF_PACKET entries are the ones that carry a
    // link-layer address.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    HardwareAddress address{};
    std::copy_n(link->sll_addr, 6, address.begin());
    addresses.push_back(address);
  }
  ::freeifaddrs(list);
  facts.hardware_addresses = std::move(addresses);
  return facts;
}

std::string device_name(const Facts& facts) {
  const std::string version = facts.os_version.value_or("");
  // "22.04" is cut at index 2 to "22"; without a dot, npos keeps the whole version.
  const std::string piece = version.substr(0, version.find('.'));
  const auto usable = [](const std::optional<std::string>& text, const char* fallback) {
    return text && !text->empty() ? *text : std::string(fallback);
  };
  return usable(facts.os_name, "Linux") + " " + piece + "/" + usable(facts.host_name, "localhost");
}

std::optional<HardwareAddress> first_hardware_address(const std::vector<HardwareAddress>& addresses) {
  for (const auto& address : addresses) {
    if (std::any_of(address.begin(), address.end(), [](std::uint8_t b) { return b != 0; })) return address;
  }
  return std::nullopt;
}

std::string uuid(const HardwareAddress& a) {
  const std::string text = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
  // Seventeen characters encode to 24, the last one padding. The buffer belongs to the caller and
  // is freed with g_free.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

std::string platform(const std::filesystem::path& power_supply) {
  std::error_code error;
  std::uint64_t capacity = 0;
  // With the error code passed, a directory that cannot be opened gives an end iterator, and the
  // answer is "Desktop".
  for (const auto& entry : std::filesystem::directory_iterator(power_supply, error)) {
    const auto type = read_small_file(entry.path() / "type");
    if (!type || trim(*type) != "Battery") continue;
    auto full = read_number(entry.path() / "energy_full");
    // Tried only when energy_full is missing or not a number; a readable 0 there counts as 0. The
    // units differ, but the sum is only compared with zero.
    if (!full) full = read_number(entry.path() / "charge_full");
    capacity += full.value_or(0);
  }
  return capacity != 0 ? "Laptop" : "Desktop";
}

}  // namespace telvo_gui::device_info
