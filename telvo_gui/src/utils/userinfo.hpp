#pragma once
// The saved user record: the account of the last successful login, kept so that the GUI can log in
// again without the password. The record file holds one padded standard Base64 text (no line break
// anywhere) of "user name LF secret LF public key".
//
// Beside it the daemon keeps the uid of the local user whose login saved the record, so that the
// record is handed only to that user or to root. A record whose owner cannot be read with
// confidence belongs to root alone.
//
// Both operations block on file I/O; they run on the daemon loop's thread, the only one that
// touches these files.
#include "utils/atomic_file.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace telvo_gui::utils::userinfo {

using IoError = atomic_file::IoError;

struct Settings {
  // Created with its missing parents, 0700, when the record is first saved.
  std::filesystem::path directory = "/etc/telvo/";
  std::string record_name = "gui.conf";
  std::string owner_name = "gui.conf.owner";

  std::filesystem::path record_path() const { return directory / record_name; }
  std::filesystem::path owner_path() const { return directory / owner_name; }
};

struct UserInfo {
  std::string user;
  std::string secret;
  std::string pubkey;

  bool operator==(const UserInfo&) const = default;
};

// Saves the record (file 0600) and `owner` beside it (root's record needs no owner file). Each file
// is replaced whole, so a save that fails at any step leaves the earlier record readable; the
// earlier owner is dropped first, so a record never passes to the wrong user, and a save that fails
// after that leaves a record that is root's alone.
atomic_file::Result<void> save_user_info(std::string_view user, std::string_view secret, std::string_view pubkey,
                                         uid_t owner, const Settings& settings = {});

// Reads the record back. A missing or unreadable file, content that is not canonical Base64 or
// not UTF-8, and a record of fewer than three parts are errors (the last: NotFound, "not file!").
// Parts after the third are ignored.
atomic_file::Result<UserInfo> get_user_info(const Settings& settings = {});

// The uid that saved the record: 0 (root) when the owner file is missing, unreadable, not a regular
// file of this process's user that only it may write, or anything but a decimal uid.
uid_t get_user_info_owner(const Settings& settings = {});

// The readers of the two files' contents, which come from the disk and so are outside input:
// get_user_info's checks and errors after its read, and get_user_info_owner's after its checks of
// the file (nothing: no decimal uid).
atomic_file::Result<UserInfo> parse_user_info(std::string_view content);
std::optional<uid_t> parse_user_info_owner(std::string_view content);

// True when `requester` may be given the record: root, or the user who saved it.
bool may_read_user_info(uid_t requester, const Settings& settings = {});

}  // namespace telvo_gui::utils::userinfo
