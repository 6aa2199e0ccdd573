// The saved user record and its owner file live under /etc/telvo, where the daemon reads them
// back; a damaged or hand-edited file is outside input. The input is one file's content, read
// both as a record and as an owner file. A record is canonical Base64 of UTF-8 text, so one that
// is accepted has one spelling: saved again, its parts read back unchanged. An error carries one
// of the reader's fixed texts, never a piece of the file (it holds a credential). An owner file
// gives a uid only when it is that uid in decimal, perhaps with a line break.
#include "utils/userinfo.hpp"

#include "telvo_protocol/common/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace ui = telvo_gui::utils::userinfo;
using Kind = telvo_gui::utils::atomic_file::IoError::Kind;

void require(bool ok) {
  if (!ok) std::abort();
}

bool fixed_text(std::string_view text) {
  for (const std::string_view known : {"stream did not contain valid UTF-8", "record is not valid UTF-8",
                                       "non-zero trailing bits", "length is not a multiple of 4",
                                       "invalid character", "not file!"}) {
    if (text == known) return true;
  }
  return false;
}

void check_record(std::string_view content) {
  const auto record = ui::parse_user_info(content);
  if (!record) {
    require(fixed_text(record.error().text()));
    require(record.error().kind() == (record.error().text() == "not file!" ? Kind::NotFound : Kind::InvalidData));
    return;
  }
  require(record->user.find('\n') == std::string::npos && record->secret.find('\n') == std::string::npos &&
          record->pubkey.find('\n') == std::string::npos);
  // As save_user_info writes it.
  const std::string saved = telvo_protocol::base64::encode(record->user + "\n" + record->secret + "\n" + record->pubkey);
  const auto again = ui::parse_user_info(saved);
  require(again && *again == *record);
}

void check_owner(std::string_view content) {
  const auto owner = ui::parse_user_info_owner(content);
  if (!owner) return;
  require(*owner != static_cast<uid_t>(-1));
  std::string_view digits = content;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  require(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
  const std::size_t zeros = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  require(digits.substr(zeros) == std::to_string(*owner));
  const auto again = ui::parse_user_info_owner(std::to_string(*owner) + "\n");
  require(again && *again == *owner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  check_record(content);
  check_owner(content);
  return 0;
}
