// The C functions of vmsdk.h. Each posting function copies and checks its texts, builds one
// Message and posts it; the work happens on the SDK's threads. Nothing may throw out of here.
#include "vmsdk.h"

#include "sdk/message.hpp"
#include "sdk/sdk.hpp"

#include "telvo_protocol/common/utf8.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vmsdk {

namespace {

SDK* object(VmSdk* handle) { return reinterpret_cast<SDK*>(handle); }

// A copy of a host text, or nothing when it is null or not valid UTF-8.
std::optional<std::string> copy_text(const char* text) {
  if (!text) return std::nullopt;
  std::string_view view(text);
  if (!telvo_protocol::utf8::is_valid(view)) return std::nullopt;
  return std::string(view);
}

// Steps 3 to 5 of every posting function, once its texts passed and its message is built.
bool post(VmSdk* handle, Message message) {
  SDK* sdk = object(handle);
  if (!sdk) return false;
  sdk->clear_last_error();
  return sdk->post(std::move(message));
}

// Reads the texts in parameter order, the first bad one ending the call; then builds and posts.
template <std::size_t N, class Build>
bool post_with_texts(VmSdk* handle, const char* const (&texts)[N], Build build) noexcept {
  try {
    std::string copies[N];
    for (std::size_t i = 0; i < N; ++i) {
      auto copy = copy_text(texts[i]);
      if (!copy) return false;
      copies[i] = std::move(*copy);
    }
    return post(handle, build(copies));
  } catch (...) {
    return false;
  }
}

template <class Build>
bool post_without_texts(VmSdk* handle, Build build) noexcept {
  try {
    return post(handle, build());
  } catch (...) {
    return false;
  }
}

}  // namespace

}  // namespace vmsdk

using namespace vmsdk;

extern "C" {

VMSDK_EXPORT VmSdk* vmCreateSDK(const char* platform, const char* device_name, const char* uuid,
                                const char* client_version, bool is_en, void* keepalive_user_data,
                                VmKeepAliveCallback keepalive) {
  try {
    auto sdk = SDK::init(platform, device_name, uuid, client_version, is_en, keepalive_user_data, keepalive);
    // No object holds the reason, so it is dropped with the failure.
    if (!sdk) return nullptr;
    return reinterpret_cast<VmSdk*>(sdk->release());
  } catch (...) {
    return nullptr;
  }
}

VMSDK_EXPORT bool vmDestorySDK(VmSdk* sdk) {
  // true whether or not the post got through; destroy() keeps its own failures inside.
  if (sdk) object(sdk)->destroy();
  return true;
}

VMSDK_EXPORT char* vmGetError(VmSdk* sdk) {
  if (!sdk) return nullptr;
  try {
    auto text = object(sdk)->last_error();
    if (!text || text->empty() || text->find('\0') != std::string::npos) return nullptr;
    char* copy = static_cast<char*>(std::malloc(text->size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text->c_str(), text->size() + 1);
    return copy;
  } catch (...) {
    return nullptr;
  }
}

VMSDK_EXPORT bool vmGetAuthentication(VmSdk* sdk, const char* username, void* user_data, VmResultCallback callback) {
  return post_with_texts(sdk, {username}, [&](std::string* t) -> Message {
    return message::GetAuthentication{user_data, callback, std::move(t[0])};
  });
}

VMSDK_EXPORT bool vmLogin(VmSdk* sdk, const char* username, const char* password, const char* totp, const char* u2f,
                          void* user_data, VmResultCallback callback) {
  return post_with_texts(sdk, {username, password, totp, u2f}, [&](std::string* t) -> Message {
    return message::Login{user_data, callback, std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3])};
  });
}

VMSDK_EXPORT bool vmCheckSecret(VmSdk* sdk, const char* username, const char* secret, void* user_data,
                                VmResultCallback callback) {
  return post_with_texts(sdk, {username, secret}, [&](std::string* t) -> Message {
    return message::CheckSecret{user_data, callback, std::move(t[0]), std::move(t[1])};
  });
}

VMSDK_EXPORT bool vmConnect(VmSdk* sdk, void* result_user_data, void* tun_write_user_data, uint64_t report_value,
                            VmResultCallback callback, VmTunWriteCallback tun_write,
                            VmErrorReportCallback error_report) {
  return post_without_texts(sdk, [&]() -> Message {
    return message::Connect{result_user_data, tun_write_user_data, report_value, callback,
                            tun_write,        error_report,        sdk && object(sdk)->tun_write_pass_end()};
  });
}

VMSDK_EXPORT bool vmDisconnect(VmSdk* sdk, void* user_data, VmStatusCallback callback) {
  return post_without_texts(sdk, [&]() -> Message { return message::Disconnect{user_data, callback}; });
}

VMSDK_EXPORT bool vmSendSignupCode(VmSdk* sdk, const char* group_name, const char* phone, void* user_data,
                                   VmStatusCallback callback) {
  return post_with_texts(sdk, {group_name, phone}, [&](std::string* t) -> Message {
    return message::SignupCodeSend{user_data, callback, std::move(t[0]), std::move(t[1])};
  });
}

VMSDK_EXPORT bool vmCheckSignupCode(VmSdk* sdk, const char* group_name, const char* phone, const char* code,
                                    void* user_data, VmStatusCallback callback) {
  return post_with_texts(sdk, {group_name, phone, code}, [&](std::string* t) -> Message {
    return message::SignupCodeCheck{user_data, callback, std::move(t[0]), std::move(t[1]), std::move(t[2])};
  });
}

VMSDK_EXPORT bool vmSignup(VmSdk* sdk, const char* group_name, const char* phone, const char* password,
                           const char* name, const char* comment, void* user_data, VmStatusCallback callback) {
  return post_with_texts(sdk, {group_name, phone, password, name, comment}, [&](std::string* t) -> Message {
    return message::Signup{user_data,       callback,        std::move(t[0]), std::move(t[1]),
                           std::move(t[2]), std::move(t[3]), std::move(t[4])};
  });
}

VMSDK_EXPORT bool vmSendResetPasswordCode(VmSdk* sdk, const char* username, void* user_data,
                                          VmStatusCallback callback) {
  return post_with_texts(sdk, {username}, [&](std::string* t) -> Message {
    return message::ResetPasswordCodeSend{user_data, callback, std::move(t[0])};
  });
}

VMSDK_EXPORT bool vmCheckResetPasswordCode(VmSdk* sdk, const char* username, const char* code, void* user_data,
                                           VmStatusCallback callback) {
  return post_with_texts(sdk, {username, code}, [&](std::string* t) -> Message {
    return message::ResetPasswordCodeCheck{user_data, callback, std::move(t[0]), std::move(t[1])};
  });
}

VMSDK_EXPORT bool vmSetNewPassword(VmSdk* sdk, const char* username, const char* new_password, void* user_data,
                                   VmStatusCallback callback) {
  return post_with_texts(sdk, {username, new_password}, [&](std::string* t) -> Message {
    return message::NewPasswordSet{user_data, callback, std::move(t[0]), std::move(t[1])};
  });
}

VMSDK_EXPORT bool vmSetDeviceKey(VmSdk* sdk, const char* device_key) {
  return post_with_texts(sdk, {device_key},
                         [&](std::string* t) -> Message { return message::SetDeviceKey{std::move(t[0])}; });
}

VMSDK_EXPORT bool vmSetTunWritePassEnd(VmSdk* sdk, bool on) {
  if (!sdk || object(sdk)->destroyed()) return false;
  object(sdk)->set_tun_write_pass_end(on);
  return true;
}

VMSDK_EXPORT int32_t vmBlockTunWrite(VmSdk* sdk, const uint8_t* packet, uint32_t length) {
  // Hosts have always seen a missing handle, and a call that could not run, as bad arguments.
  constexpr int32_t refused = static_cast<int32_t>(UplinkResult::BadArguments);
  if (!sdk) return refused;
  try {
    return to_c_result(object(sdk)->block_tun_write(packet, length));
  } catch (...) {
    return refused;
  }
}

VMSDK_EXPORT int32_t vmBlockTunWriteBatch(VmSdk* sdk, const uint8_t* const* packets, const uint32_t* lengths,
                                          uint32_t count, int32_t* results) {
  constexpr int32_t refused = static_cast<int32_t>(UplinkResult::BadArguments);
  if (!sdk || !packets || !lengths || !results) return refused;
  try {
    return object(sdk)->block_tun_write_batch(packets, lengths, count, results);
  } catch (...) {
    // Nothing on the way throws (each packet's own failures are its result); a call that could
    // not run at all is refused as vmBlockTunWrite refuses one.
    return refused;
  }
}

}  // extern "C"
