/*
 * The client engine's whole public surface: eighteen functions and five callback types.
 *
 * Every function except vmCreateSDK, vmGetError, vmSetTunWritePassEnd, vmBlockTunWrite and
 * vmBlockTunWriteBatch only checks and copies its arguments, queues the request for the engine and returns at once whether
 * it was queued; the outcome arrives later through a callback, always on one of the SDK's own
 * threads.
 *
 * Texts are NUL-terminated UTF-8 and are copied before the call returns. Texts handed to a
 * callback belong to the SDK and are valid only while the callback runs.
 *
 * A handle stays valid for the rest of the process: after vmDestorySDK the SDK's threads stop
 * and its socket is closed, later posts return false, vmBlockTunWrite answers -8 (no session),
 * vmGetError still answers and a further vmDestorySDK does nothing.
 *
 * vmDestorySDK does not wait for the SDK's threads: callbacks already under way may still arrive
 * after it returns, so their user_data must stay valid for a while. The engine thread's
 * (keep-alive, TUN write, error report) end once it has taken the stop, within a few of its 25 ms
 * passes; requests that were still waiting are answered at once, each with its failure; the one
 * account request being exchanged with the account API answers when that exchange ends, at most
 * 7 s after vmDestorySDK (two attempts of 3 s, and the answer's delivery); a reconnection stops at
 * its next step and answers nothing. No callback comes later than that.
 */
#ifndef VMSDK_H
#define VMSDK_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VMSDK_EXPORT __attribute__((visibility("default")))
#else
#define VMSDK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque SDK object; the host only passes the pointer back. */
typedef struct VmSdk VmSdk;

/* Result of an account or connect request: reply text and its byte length without the NUL.
 * A failed request gives length 0 (and an empty or null text). Runs on an SDK runtime thread. */
typedef void (*VmResultCallback)(void* user_data, const char* text, uint32_t length);

/* Status of a request without a reply text: 1 success, 0 failure. Runs on an SDK runtime thread. */
typedef void (*VmStatusCallback)(void* user_data, bool status);

/* About once a second from creation until the stop, on the engine thread: bytes received and
 * sent since the previous report, and the session status (0 Idle, 1 Connected, 2 Registering,
 * 3 ReconnectFailed, 4 ReconnectPending, 5 UserDisconnected). */
typedef void (*VmKeepAliveCallback)(void* user_data, uint64_t rx_bytes, uint64_t tx_bytes, uint16_t status);

/* One decrypted downlink IP packet, on the engine thread; the bytes are valid during the call.
 * Called exactly once per packet, packet never NULL and length never 0, unless the host asked
 * for the end of each pass with vmSetTunWritePassEnd. */
typedef void (*VmTunWriteCallback)(void* user_data, const uint8_t* packet, uint32_t length);

/* One tunnel failure, on the engine thread: the report value given to vmConnect and a reason
 * ("ServerConnectionFailure", "ServerRefused", "ReconnectionError", "CheckCausedDisconnect"). */
typedef void (*VmErrorReportCallback)(uint64_t report_value, const char* reason, uint32_t length);

/* Starts an SDK object (its threads, runtime and UDP socket). is_en selects English (true) or
 * Chinese (false) user texts. Returns null when a text is not valid UTF-8 or start-up fails. */
VMSDK_EXPORT VmSdk* vmCreateSDK(const char* platform, const char* device_name, const char* uuid,
                                const char* client_version, bool is_en, void* keepalive_user_data,
                                VmKeepAliveCallback keepalive);

/* Asks the SDK to stop; always true. Leaves the last-error text as it is. */
VMSDK_EXPORT bool vmDestorySDK(VmSdk* sdk);

/* A malloc'ed copy of the last-error text (release it with free), or null when there is none. */
VMSDK_EXPORT char* vmGetError(VmSdk* sdk);

VMSDK_EXPORT bool vmGetAuthentication(VmSdk* sdk, const char* username, void* user_data,
                                      VmResultCallback callback);

VMSDK_EXPORT bool vmLogin(VmSdk* sdk, const char* username, const char* password, const char* totp,
                          const char* u2f, void* user_data, VmResultCallback callback);

VMSDK_EXPORT bool vmCheckSecret(VmSdk* sdk, const char* username, const char* secret, void* user_data,
                                VmResultCallback callback);

/* error_report may be null: tunnel failures are then not reported. */
VMSDK_EXPORT bool vmConnect(VmSdk* sdk, void* result_user_data, void* tun_write_user_data,
                            uint64_t report_value, VmResultCallback callback, VmTunWriteCallback tun_write,
                            VmErrorReportCallback error_report);

VMSDK_EXPORT bool vmDisconnect(VmSdk* sdk, void* user_data, VmStatusCallback callback);

VMSDK_EXPORT bool vmSendSignupCode(VmSdk* sdk, const char* group_name, const char* phone, void* user_data,
                                   VmStatusCallback callback);

VMSDK_EXPORT bool vmCheckSignupCode(VmSdk* sdk, const char* group_name, const char* phone, const char* code,
                                    void* user_data, VmStatusCallback callback);

VMSDK_EXPORT bool vmSignup(VmSdk* sdk, const char* group_name, const char* phone, const char* password,
                           const char* name, const char* comment, void* user_data, VmStatusCallback callback);

VMSDK_EXPORT bool vmSendResetPasswordCode(VmSdk* sdk, const char* username, void* user_data,
                                          VmStatusCallback callback);

VMSDK_EXPORT bool vmCheckResetPasswordCode(VmSdk* sdk, const char* username, const char* code, void* user_data,
                                           VmStatusCallback callback);

VMSDK_EXPORT bool vmSetNewPassword(VmSdk* sdk, const char* username, const char* new_password, void* user_data,
                                   VmStatusCallback callback);

/* No callback: the key replaces the one later account requests use. */
VMSDK_EXPORT bool vmSetDeviceKey(VmSdk* sdk, const char* device_key);

/* Whether the TUN-write callback of the vmConnect calls that follow also tells where each of the
 * engine's reads ends (off unless asked; a connect already posted keeps what it had). The engine
 * reads its socket in passes of up to 64 datagrams; with on true, after a pass that delivered at
 * least one packet it calls once more with packet NULL and length 0: nothing more of that pass is
 * held back, so a host that gathers packets (to merge TCP segments, say) writes out what it
 * holds. Takes effect on the caller's thread, without a callback; false when sdk is null or
 * after vmDestorySDK. */
VMSDK_EXPORT bool vmSetTunWritePassEnd(VmSdk* sdk, bool on);

/* Sends one IP packet (as read from the TUN device, at most 1472 bytes) into the tunnel as one
 * datagram, on the caller's thread; one caller at a time. The checks run in the order below, and
 * the first that fails gives the result:
 *   -1   sdk or packet is null, or length is 0
 *   -7   the packet is longer than 1472 bytes and cannot fit one frame; nothing is sent
 *   -2   the session parameters are unusable (a writer failed while holding their lock)
 *   -8   no session: before the first registration, while a reconnection is prepared, after a
 *        disconnect, once the session has ended, and after vmDestorySDK
 *   -10  not an IPv4 or IPv6 packet the SDK can read
 *    0   the destination lies in the service's disable-routes list; the packet is dropped
 *   -4   the cipher failed
 *   -5   the cipher sealed nothing (cipher "plain"); nothing is sent
 *   -3   the send failed (a full send buffer too: the socket never blocks); the packet is lost
 *   -6   the datagram was sent, but the SDK was stopping and its traffic count is lost
 *   n>0  the datagram of n bytes (length + 28) was sent */
VMSDK_EXPORT int32_t vmBlockTunWrite(VmSdk* sdk, const uint8_t* packet, uint32_t length);

/* Sends count IP packets into the tunnel, each as vmBlockTunWrite would send it in turn, on the
 * caller's thread; one caller at a time, shared with vmBlockTunWrite (no call of either while
 * the other runs). Packet i is packets[i] of lengths[i] bytes; results[i] receives exactly what
 * vmBlockTunWrite would have returned for it: n>0 the datagram's bytes, 0 a disable-routes
 * drop, or its negative code (-1 for a null packets[i] or a lengths[i] of 0; -3 also for the
 * packets a send left out after one before them failed). The datagrams leave in the packets'
 * order, consecutive ones of one size as one segmented send (UDP GSO) where the kernel allows
 * it, the others by sendmmsg. Returns the number of packets handled, count (at most INT32_MAX;
 * packets past that are not looked at), or -1 with nothing written when sdk, packets, lengths
 * or results is null. */
VMSDK_EXPORT int32_t vmBlockTunWriteBatch(VmSdk* sdk, const uint8_t* const* packets, const uint32_t* lengths,
                                          uint32_t count, int32_t* results);

#ifdef __cplusplus
}
#endif

#endif /* VMSDK_H */
