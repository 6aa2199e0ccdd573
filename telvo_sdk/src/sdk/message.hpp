#pragma once
// What the C interface and the uplink post to the tunnel engine thread. Each variant owns its
// copied texts, so a message that is never handled releases them with itself.
//
// The account requests carry exactly the payload of the work item they become, so the engine
// forwards them by moving the payload into the item unchanged.
#include "work_items.hpp"
#include "vmsdk.h"

#include <array>
#include <cstdint>
#include <variant>

namespace vmsdk {

namespace message {

struct TxBytes {
  std::uint64_t count = 0;  // bytes sent since the last report
};

struct Connect {
  void* result_user_data = nullptr;
  void* tun_write_user_data = nullptr;
  std::uint64_t report_value = 0;
  VmResultCallback callback = nullptr;
  VmTunWriteCallback tun_write = nullptr;
  VmErrorReportCallback error_report = nullptr;  // may be null: no reports
  bool tun_write_pass_end = false;               // the host asked for the NULL/0 call after each pass
};

struct Destroy {};

using task::CheckSecret;
using task::Disconnect;
using task::GetAuthentication;
using task::Login;
using task::NewPasswordSet;
using task::ResetPasswordCodeCheck;
using task::ResetPasswordCodeSend;
using task::SetDeviceKey;
using task::Signup;
using task::SignupCodeCheck;
using task::SignupCodeSend;

}  // namespace message

using Message =
    std::variant<message::TxBytes, message::GetAuthentication, message::Login, message::CheckSecret, message::Connect,
                 message::Disconnect, message::SignupCodeSend, message::SignupCodeCheck, message::Signup,
                 message::ResetPasswordCodeSend, message::ResetPasswordCodeCheck, message::NewPasswordSet,
                 message::SetDeviceKey, message::Destroy>;

// The tag number of each alternative, in the variant's order.
inline constexpr std::array<std::uint8_t, std::variant_size_v<Message>> kMessageTags = {0,  5,  6,  7,  9,  10, 11,
                                                                                         12, 13, 14, 15, 16, 17, 20};

constexpr std::uint8_t message_tag(const Message& m) noexcept { return kMessageTags[m.index()]; }

// "TxBytes", "Login", ...; never the payload (it may hold passwords).
const char* message_name(const Message& m) noexcept;

}  // namespace vmsdk
