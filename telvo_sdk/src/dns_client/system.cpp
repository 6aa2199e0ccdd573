// Reading the nameserver lines of a resolv.conf file into upstream servers.
#include "dns_client/system.hpp"

#include "telvo_protocol/common/utf8.hpp"
#include "telvo_protocol/common/whole_file.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace vmsdk::dns_client {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kKeyword = "nameserver";
// Far beyond any real resolver file (a few hundred bytes, a few KiB with a long search list), yet
// a path that leads to a device or an endless file costs a bounded read.
constexpr std::size_t kFileLimit = std::size_t{1} << 20;

std::uint8_t byte_at(std::string_view text, std::size_t pos) {
  return pos < text.size() ? static_cast<std::uint8_t>(text[pos]) : 0;
}

// The length in bytes of the white-space character (Unicode White_Space) encoded in UTF-8 at
// `pos`, or 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t pos) {
  const std::uint8_t b0 = byte_at(text, pos);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
  const std::uint8_t b1 = byte_at(text, pos + 1);
  if (b0 == 0xc2) return (b1 == 0x85 || b1 == 0xa0) ? 2 : 0;
  const std::uint8_t b2 = byte_at(text, pos + 2);
  switch (b0) {
    case 0xe1:  // U+1680
      return (b1 == 0x9a && b2 == 0x80) ? 3 : 0;
    case 0xe2:
      if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        return (b2 <= 0x8a && b2 >= 0x80) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf ? 3 : 0;
      }
      return (b1 == 0x81 && b2 == 0x9f) ? 3 : 0;  // U+205F
    case 0xe3:                                    // U+3000
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// The length of the white-space character that ends at `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (space_at(text, end - length) == length) return length;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// The word at index `wanted` of `text` split at runs of white space.
std::optional<std::string_view> word(std::string_view text, std::size_t wanted) {
  std::size_t pos = 0;
  for (std::size_t index = 0;; ++index) {
    while (pos < text.size()) {
      const std::size_t n = space_at(text, pos);
      if (n == 0) break;
      pos += n;
    }
    if (pos >= text.size()) return std::nullopt;
    const std::size_t start = pos;
    while (pos < text.size() && space_at(text, pos) == 0) ++pos;
    if (index == wanted) return text.substr(start, pos - start);
  }
}

// An IPv4 or IPv6 address in text form: no port, no brackets, no zone.
std::optional<ip::address> parse_address(std::string_view text) {
  // inet_pton would stop at a NUL and take the part before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  ip::address_v4::bytes_type v4{};
  if (::inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) return ip::address(ip::address_v4(v4));
  ip::address_v6::bytes_type v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) return ip::address(ip::address_v6(v6));
  return std::nullopt;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

telvo_protocol::expected<std::string, Error> read_file(const std::string& path) {
  namespace whole_file = telvo_protocol::whole_file;
  auto content = whole_file::read(path.c_str(), kFileLimit, whole_file::Past::Refuse);
  if (content) return std::move(content->bytes);
  if (content.error().too_large)
    return telvo_protocol::make_unexpected(Error{ErrorKind::InvalidData, "File too large"});
  if (content.error().not_regular)
    return telvo_protocol::make_unexpected(Error{ErrorKind::InvalidData, "Not a regular file"});
  return telvo_protocol::make_unexpected(Error::io(errno_text(content.error().os_error)));
}

}  // namespace

telvo_protocol::expected<std::vector<UpstreamServer>, Error> parse_resolv_conf(std::string_view text,
                                                                               std::uint16_t port) {
  std::vector<UpstreamServer> servers;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = next;
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    line = trim(line);
    if (line.size() < kKeyword.size() || line.substr(0, kKeyword.size()) != kKeyword) continue;
    const auto address_text = word(line, 1);
    if (!address_text) continue;
    const auto address = parse_address(*address_text);
    if (!address) continue;
    servers.push_back(UpstreamServer{ip::udp::endpoint(*address, port)});
  }
  if (servers.empty()) return telvo_protocol::make_unexpected(Error::no_upstream_servers());
  return servers;
}

telvo_protocol::expected<std::vector<UpstreamServer>, Error> default_resolvers(const std::string& path,
                                                                               std::uint16_t port) {
  auto text = read_file(path);
  if (!text) return telvo_protocol::make_unexpected(text.error());
  if (!telvo_protocol::utf8::is_valid(*text)) {
    return telvo_protocol::make_unexpected(Error{ErrorKind::InvalidData, "stream did not contain valid UTF-8"});
  }
  return parse_resolv_conf(*text, port);
}

}  // namespace vmsdk::dns_client
