#include "utils/userinfo.hpp"

#include "telvo_protocol/common/fd.hpp"

#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/utf8.hpp"
#include "telvo_protocol/common/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace telvo_gui::utils::userinfo {
namespace fs = std::filesystem;
using atomic_file::Result;
using telvo_protocol::make_unexpected;

namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = telvo_protocol::log::target("telvo_gui::utils::userinfo");
  return logger;
}

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
// A uid in decimal is at most 10 digits; anything longer is no owner file of ours.
constexpr std::size_t kOwnerFileLimit = 16;

using Fd = telvo_protocol::Fd;

namespace whole_file = telvo_protocol::whole_file;

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical padded Base64: the shared decoder checks the alphabet, the length and the padding;
// it lets any bits through in the symbol before the padding, which would give one record many
// spellings, so those bits must be zero here.
Result<std::vector<std::uint8_t>> decode_record(std::string_view text) {
  auto bytes = telvo_protocol::base64::decode(text);
  if (!bytes) return make_unexpected(IoError::custom(IoError::Kind::InvalidData, bytes.error()));
  const std::size_t size = text.size();
  int unused_bits_mask = 0;
  char last = 0;
  if (text.ends_with("==")) {
    unused_bits_mask = 0x0F;
    last = text[size - 3];
  } else if (text.ends_with("=")) {
    unused_bits_mask = 0x03;
    last = text[size - 2];
  }
  if (unused_bits_mask != 0 && (alphabet_value(last) & unused_bits_mask) != 0)
    return make_unexpected(IoError::custom(IoError::Kind::InvalidData, "non-zero trailing bits"));
  return std::move(*bytes);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t lf = text.find('\n');
    parts.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) return parts;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace

Result<void> save_user_info(std::string_view user, std::string_view secret, std::string_view pubkey, uid_t owner,
                            const Settings& settings) {
  std::string text;
  text.reserve(user.size() + secret.size() + pubkey.size() + 2);
  text.append(user).append("\n").append(secret).append("\n").append(pubkey);
  const std::string encoded = telvo_protocol::base64::encode(text);

  if (auto made = atomic_file::create_directories(settings.directory, kDirectoryMode); !made) return made;

  // The old owner goes before the record changes: whatever step fails later, the record on disk
  // (old or new) is then root's alone, never the previous user's copy of a new login or the
  // reverse.
  if (auto removed = atomic_file::remove(settings.owner_path()); !removed) return removed;

  // Forced 0600 and the daemon's own ownership: the record holds a credential, whatever mode or
  // owner an earlier file had.
  const atomic_file::Options private_file{.mode = kFileMode, .keep_mode = false, .keep_owner = false};
  if (auto written = atomic_file::replace(settings.record_path(), encoded, private_file); !written) return written;

  if (owner == 0) return {};
  return atomic_file::replace(settings.owner_path(), std::to_string(owner) + "\n", private_file);
}

Result<UserInfo> parse_user_info(std::string_view content) {
  if (!telvo_protocol::utf8::is_valid(content))
    return make_unexpected(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));

  auto bytes = decode_record(content);
  if (!bytes) return make_unexpected(bytes.error());
  const std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!telvo_protocol::utf8::is_valid(decoded))
    return make_unexpected(IoError::custom(IoError::Kind::InvalidData, "record is not valid UTF-8"));

  const std::vector<std::string_view> parts = split_lines(decoded);
  log().info("get user info:");
  if (parts.size() < 3) return make_unexpected(IoError::custom(IoError::Kind::NotFound, "not file!"));
  return UserInfo{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

Result<UserInfo> get_user_info(const Settings& settings) {
  // No limit: only the daemon writes the record, in a directory of its own (0700).
  auto content =
      whole_file::read(settings.record_path().c_str(), std::numeric_limits<std::size_t>::max(), whole_file::Past::Stop);
  if (!content) return make_unexpected(atomic_file::read_error(content.error()));
  return parse_user_info(content->bytes);
}

std::optional<uid_t> parse_user_info_owner(std::string_view text) {
  if (text.size() > kOwnerFileLimit) return std::nullopt;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // (uid_t)-1 means "no user" to the kernel's calls; it is nobody's record.
  if (value >= std::numeric_limits<uid_t>::max()) return std::nullopt;
  return static_cast<uid_t>(value);
}

uid_t get_user_info_owner(const Settings& settings) {
  // No symlink and no FIFO: the owner file is only ever a plain file that the daemon wrote.
  Fd fd(::open(settings.owner_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // A file that someone else wrote or could have written does not decide who gets the record.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return 0;
  // A longer file is no owner file of ours.
  auto content = whole_file::read(fd.get(), kOwnerFileLimit, whole_file::Past::Stop);
  if (!content || content->stopped) return 0;
  return parse_user_info_owner(content->bytes).value_or(0);
}

bool may_read_user_info(uid_t requester, const Settings& settings) {
  return requester == 0 || requester == get_user_info_owner(settings);
}

}  // namespace telvo_gui::utils::userinfo
