#pragma once
// The functions the daemon hands to the SDK as callbacks, and the records behind their user_data.
//
// Twelve of them turn an SDK result into one XMessage for the loop; connect_tun_write_callback
// writes a received packet to the TUN device and connect_err_report_callback ignores its report.
// They run on the SDK's threads, never block on the loop, never touch the SDK handle, and never
// let an exception escape into the SDK.
#include "core_daemon/tun_slot.hpp"
#include "core_daemon/xmessage.hpp"

#include <cstdint>
#include <string>

namespace telvo_gui::core_daemon::core_service {

// Behind the user_data of vmGetAuthentication, vmLogin and vmCheckSecret; released by its callback.
struct UserContext {
  std::string username;
  Token token = 0;
  XSender sender;
};

// Behind the keep-alive user_data of vmCreateSDK (kept for the SDK's life), the result user_data
// of vmConnect and the status requests (released by their callback).
struct PlainContext {
  Token token = 0;
  XSender sender;
};

// Behind the TUN-write user_data of vmConnect: one for the loop's life, handed to every connect.
// It names the loop's slot, not a descriptor, so a replaced device is never written through a
// stale number.
struct TunWriteContext {
  TunSlot* slot = nullptr;  // null: no device could be created, packets are dropped
  XSender sender;
};

// Results with a reply text (VmResultCallback); each releases its UserContext / PlainContext.
void auth_callback(void* user_data, const char* text, std::uint32_t length);
void login_callback(void* user_data, const char* text, std::uint32_t length);
void check_secret_callback(void* user_data, const char* text, std::uint32_t length);
void connect_result_callback(void* user_data, const char* text, std::uint32_t length);

// Engine-thread callbacks; their contexts are kept.
void connect_tun_write_callback(void* user_data, const std::uint8_t* packet, std::uint32_t length);
void connect_err_report_callback(std::uint64_t report_value, const char* reason, std::uint32_t length);
void ka_callback(void* user_data, std::uint64_t first_counter, std::uint64_t second_counter, std::uint16_t status);

// Status results (VmStatusCallback); each releases its PlainContext.
void disconnect_callback(void* user_data, bool status);
void send_code_callback(void* user_data, bool status);
void check_signup_code_callback(void* user_data, bool status);
void signup_callback(void* user_data, bool status);
void reset_passwd_send_callback(void* user_data, bool status);
void reset_passwd_check_callback(void* user_data, bool status);
void new_passwd_set_callback(void* user_data, bool status);

}  // namespace telvo_gui::core_daemon::core_service
