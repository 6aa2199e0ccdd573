/*
 * Takes a socket mark from the environment, parsed once on first use and then kept for the life of
 * the process, and sets a given mark on a socket with SO_MARK.
 */
#include "telvo_protocol/common/socket_mark.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace telvo_protocol::socket_mark {
namespace {

std::uint32_t read_environment() noexcept {
  const char* text = std::getenv(kEnvironment);
  if (text == nullptr) return kDefault;
  std::string_view view(text);
  int base = 10;
  if (view.starts_with("0x") || view.starts_with("0X")) {
    view.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value, base);
  // The whole text must be one number that fits 32 bits: "0x10" gives 16, while "0x", "12ab" and
  // "-1" fall back to kDefault.
  if (view.empty() || error != std::errc{} || end != view.data() + view.size()) return kDefault;
  return value;
}

}  // namespace

std::uint32_t process_mark() noexcept {
  static const std::uint32_t mark = read_environment();
  return mark;
}

expected<void, int> apply(int fd, std::uint32_t mark) noexcept {
  // Zero skips the system call, so it succeeds even where the process lacks the privilege SO_MARK
  // needs.
  if (mark == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return make_unexpected(errno);
  return {};
}

}  // namespace telvo_protocol::socket_mark
