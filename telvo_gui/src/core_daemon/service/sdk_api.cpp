/*
 * Fills one constant table with the addresses of the SDK's functions and hands out a reference to
 * it.
 */
#include "core_daemon/service/sdk_api.hpp"

namespace telvo_gui::core_daemon {

const SdkApi& vmsdk_api() noexcept {
  // Entries are matched by position, so their order must be that of SdkApi's fields.
  static constexpr SdkApi api{
      &::vmCreateSDK,         &::vmDestorySDK,      &::vmGetError,
      &::vmGetAuthentication, &::vmLogin,           &::vmCheckSecret,
      &::vmConnect,           &::vmDisconnect,      &::vmSendSignupCode,
      &::vmCheckSignupCode,   &::vmSignup,          &::vmSendResetPasswordCode,
      &::vmCheckResetPasswordCode, &::vmSetNewPassword, &::vmSetDeviceKey,
      &::vmSetTunWritePassEnd, &::vmBlockTunWrite,  &::vmBlockTunWriteBatch,
  };
  return api;
}

}  // namespace telvo_gui::core_daemon
