#pragma once
// The functions the daemon hands to the SDK as callbacks, and the records behind their user_data.
//
// Twelve of them turn an SDK result into one XMessage for the loop; connect_tun_write_callback
// writes a received packet to the TUN device (a NULL packet of length 0 marks the end of an
// engine pass: what the device's merge holds is written then) and connect_err_report_callback
// hands the engine's report that a session is over to the loop of the service that made the
// connect.
// They run on the SDK's threads, never block on the loop, never touch the SDK handle, and never
// let an exception escape into the SDK.
#include "core_daemon/service/tun_slot.hpp"
#include "core_daemon/service/xmessage.hpp"

#include <cstdint>
#include <string>

namespace telvo_gui::core_daemon::core_service {

// Every context names the SDK instance it was handed to, and its callback puts that into the
// Response: the loop acts only on results of the instance it holds, since a destroyed one may
// still answer what it was asked.

// Behind the user_data of vmGetAuthentication, vmLogin and vmCheckSecret; released by its callback.
struct UserContext {
  std::string username;
  Token token = 0;
  XSender sender;
  InstanceId instance = 0;
};

// Behind the keep-alive user_data of vmCreateSDK (kept for the SDK's life), the result user_data
// of vmConnect and the status requests (released by their callback).
struct PlainContext {
  Token token = 0;
  XSender sender;
  InstanceId instance = 0;
};

// Behind the TUN-write user_data of vmConnect: one for the loop's life, handed to every connect.
// It names the loop's slot, not a descriptor, so a replaced device is never written through a
// stale number.
struct TunWriteContext {
  TunSlot* slot = nullptr;  // null: no device could be created, packets are dropped
  XSender sender;
};

// The error report carries no user_data, only the value given to vmConnect. Its upper half names
// the service that made the connect, its lower half which of that service's connects it was.
using ServiceId = std::uint32_t;
constexpr std::uint64_t report_value(ServiceId service, std::uint32_t connect) noexcept {
  return (std::uint64_t{service} << 32) | connect;
}
constexpr ServiceId service_of(std::uint64_t report_value) noexcept {
  return static_cast<ServiceId>(report_value >> 32);
}

// Makes a service's queue the one its connects' error reports go to, under a service id of its
// own (never 0), for as long as it lives.
class ReportRoute {
 public:
  explicit ReportRoute(XSender sender);
  ~ReportRoute();
  ReportRoute(const ReportRoute&) = delete;
  ReportRoute& operator=(const ReportRoute&) = delete;
  ServiceId service() const noexcept { return service_; }

 private:
  ServiceId service_;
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
