#pragma once
// The daemon's only road to the SDK: the functions of vmsdk.h gathered in a table. The loop and
// its request handling call through the table, so tests can give them a fake SDK and see every
// call with its texts.
#include "vmsdk.h"

namespace telvo_gui::core_daemon {

struct SdkApi {
  decltype(&::vmCreateSDK) create_sdk;
  decltype(&::vmDestorySDK) destroy_sdk;
  decltype(&::vmGetError) get_error;
  decltype(&::vmGetAuthentication) get_authentication;
  decltype(&::vmLogin) login;
  decltype(&::vmCheckSecret) check_secret;
  decltype(&::vmConnect) connect;
  decltype(&::vmDisconnect) disconnect;
  decltype(&::vmSendSignupCode) send_signup_code;
  decltype(&::vmCheckSignupCode) check_signup_code;
  decltype(&::vmSignup) signup;
  decltype(&::vmSendResetPasswordCode) send_reset_password_code;
  decltype(&::vmCheckResetPasswordCode) check_reset_password_code;
  decltype(&::vmSetNewPassword) set_new_password;
  decltype(&::vmSetDeviceKey) set_device_key;
  decltype(&::vmSetTunWritePassEnd) set_tun_write_pass_end;
  decltype(&::vmBlockTunWrite) block_tun_write;
  decltype(&::vmBlockTunWriteBatch) block_tun_write_batch;
};

// The table filled from libvmsdk.
const SdkApi& vmsdk_api() noexcept;

}  // namespace telvo_gui::core_daemon
