// The bounds-checked readers of a ClientHello's server_name and of an HTTP request's Host line.
#include "telvo_protocol/utils/sni/hello.hpp"

#include "telvo_protocol/common/utf8.hpp"

#include <cstddef>
#include <string_view>

namespace telvo_protocol::utils::sni::hello {
namespace {

constexpr std::uint8_t kContentHandshake = 22;
constexpr std::uint8_t kRecordVersionMajor = 3;
constexpr std::size_t kMaxPlaintextRecord = std::size_t{1} << 14;
constexpr std::uint8_t kHandshakeClientHello = 1;
constexpr std::size_t kMaxSessionId = 32;
constexpr std::uint16_t kExtensionServerName = 0;

// A cursor over bytes whose every read either succeeds whole or fails without moving, so a
// chain of reads stops at the first field that does not fit.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  bool empty() const noexcept { return bytes_.empty(); }

  bool u8(std::size_t& out) noexcept { return number(1, out); }
  bool u16(std::size_t& out) noexcept { return number(2, out); }

  bool take(std::size_t n, std::span<const std::uint8_t>& out) noexcept {
    if (n > bytes_.size()) return false;
    out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return true;
  }
  bool skip(std::size_t n) noexcept {
    std::span<const std::uint8_t> ignored;
    return take(n, ignored);
  }

  // A TLS vector: a big-endian length of `width` bytes, then that many bytes.
  bool vector(std::size_t width, std::span<const std::uint8_t>& out) noexcept {
    const auto saved = bytes_;
    std::size_t n;
    if (number(width, n) && take(n, out)) return true;
    bytes_ = saved;
    return false;
  }

 private:
  bool number(std::size_t width, std::size_t& out) noexcept {
    if (width > bytes_.size()) return false;
    std::size_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[i];
    bytes_ = bytes_.subspan(width);
    out = value;
    return true;
  }

  std::span<const std::uint8_t> bytes_;
};

// The fragment of the first record when it is a whole handshake record.
std::optional<std::span<const std::uint8_t>> handshake_fragment(std::span<const std::uint8_t> payload) {
  Reader record(payload);
  std::size_t type, major, length;
  std::span<const std::uint8_t> fragment;
  if (!record.u8(type) || type != kContentHandshake) return std::nullopt;
  if (!record.u8(major) || major != kRecordVersionMajor || !record.skip(1)) return std::nullopt;
  if (!record.u16(length) || length == 0 || length > kMaxPlaintextRecord) return std::nullopt;
  if (!record.take(length, fragment)) return std::nullopt;
  return fragment;
}

// The body of the record's first message when it is a ClientHello and the record holds only
// whole messages.
std::optional<std::span<const std::uint8_t>> client_hello_body(std::span<const std::uint8_t> fragment) {
  Reader messages(fragment);
  std::size_t type;
  std::span<const std::uint8_t> body;
  if (!messages.u8(type) || !messages.vector(3, body) || type != kHandshakeClientHello) return std::nullopt;
  while (!messages.empty()) {
    std::span<const std::uint8_t> ignored;
    if (!messages.skip(1) || !messages.vector(3, ignored)) return std::nullopt;
  }
  return body;
}

// The extensions block of a ClientHello body; an empty optional also for a hello without one.
std::optional<std::span<const std::uint8_t>> extensions_block(std::span<const std::uint8_t> body) {
  Reader hello(body);
  std::span<const std::uint8_t> session_id, suites, compression, extensions;
  if (!hello.skip(2 + 32)) return std::nullopt;  // legacy version, random
  if (!hello.vector(1, session_id) || session_id.size() > kMaxSessionId) return std::nullopt;
  if (!hello.vector(2, suites) || suites.empty() || suites.size() % 2 != 0) return std::nullopt;
  if (!hello.vector(1, compression) || compression.empty()) return std::nullopt;
  if (!hello.vector(2, extensions) || !hello.empty()) return std::nullopt;
  return extensions;
}

// The data of the first server_name extension, provided the whole block frames cleanly.
std::optional<std::span<const std::uint8_t>> server_name_data(std::span<const std::uint8_t> block) {
  Reader extensions(block);
  std::optional<std::span<const std::uint8_t>> found;
  while (!extensions.empty()) {
    std::size_t type;
    std::span<const std::uint8_t> data;
    if (!extensions.u16(type) || !extensions.vector(2, data)) return std::nullopt;
    if (type == kExtensionServerName && !found) found = data;
  }
  return found;
}

// The name bytes of the first entry of a server-name list that frames cleanly.
std::optional<std::span<const std::uint8_t>> first_server_name(std::span<const std::uint8_t> data) {
  Reader extension(data);
  std::span<const std::uint8_t> list;
  if (!extension.vector(2, list) || !extension.empty() || list.empty()) return std::nullopt;
  Reader entries(list);
  std::span<const std::uint8_t> first;
  if (!entries.skip(1) || !entries.vector(2, first)) return std::nullopt;  // any name type
  while (!entries.empty()) {
    std::span<const std::uint8_t> ignored;
    if (!entries.skip(1) || !entries.vector(2, ignored)) return std::nullopt;
  }
  return first;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::optional<std::string> get_hostname_443(std::span<const std::uint8_t> payload) {
  const auto fragment = handshake_fragment(payload);
  if (!fragment) return std::nullopt;
  const auto body = client_hello_body(*fragment);
  if (!body) return std::nullopt;
  const auto block = extensions_block(*body);
  if (!block) return std::nullopt;
  const auto data = server_name_data(*block);
  if (!data) return std::nullopt;
  const auto name = first_server_name(*data);
  if (!name || name->empty()) return std::nullopt;
  const auto text = as_text(*name);
  if (!utf8::is_valid(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> parse_message(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return std::nullopt;
  const std::string_view text = as_text(payload);
  // The checks below look only at ASCII bytes at the line's edges, which decoding never changes
  // (a replaced sequence never swallows an ASCII byte), so only the Host value is decoded.
  constexpr std::string_view kRequestLineEnd = "HTTP/1.1";
  constexpr std::string_view kHost = "Host: ";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(start, end - start);
    if (line.empty()) return std::nullopt;
    if (!line.ends_with(kRequestLineEnd) && line.starts_with(kHost)) {
      const auto value = line.substr(kHost.size());
      // Checking is cheaper than decoding, and a real Host value is always valid.
      if (utf8::is_valid(value)) return std::string(value);
      return utf8::decode_lossy(value);
    }
    start = end + 2;
  }
}

}  // namespace telvo_protocol::utils::sni::hello
