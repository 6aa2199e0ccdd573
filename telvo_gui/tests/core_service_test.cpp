// The daemon loop driven in-process against a recording stand-in for the client engine: each
// window request must reach the engine as the right call with its texts, and each result the
// engine reports must come back as the right frame to the window that asked. No TUN device is
// made here (the device name is one the kernel refuses); the device cases live in
// core_service_netns_test.cpp.
#include "core_daemon/codec/frame_buffer.hpp"
#include "core_daemon/codec/inner_protocol.hpp"
#include "core_daemon/service/callbacks.hpp"
#include "core_daemon/service/core_service.hpp"
#include "fake_routes.hpp"
#include "fake_sdk.hpp"
#include "own_netns.hpp"
#include "utils/userinfo.hpp"

#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace telvo_gui::core_daemon::inner_protocol {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of CoreResponseMessage itself. With it a failed EXPECT_EQ prints the text of debug_string;
// without it GoogleTest would fall back to a dump of the object's bytes.
void PrintTo(const CoreResponseMessage& message, std::ostream* os) { *os << debug_string(message); }
}  // namespace telvo_gui::core_daemon::inner_protocol

namespace {

namespace fs = std::filesystem;
namespace cs = telvo_gui::core_daemon::core_service;
namespace ip = telvo_gui::core_daemon::inner_protocol;
namespace req = ip::request;
namespace res = ip::response;
namespace userinfo = telvo_gui::utils::userinfo;
namespace ro = telvo_gui::core_daemon::route_operations;
// Each program (each shard) is in a network namespace of its own, so one name serves them all.
constexpr const char* kTunName = "utun-cst";
using ip::CoreRequestMessage;
using ip::CoreResponseMessage;
using telvo_gui::core_daemon::SdkApi;

// ---- the stand-in engine ------------------------------------------------------------------------

enum class Completion { None, Result, Status };

// One call the daemon made into the engine, kept with what is needed to answer it later. The
// callback is stored without its type because results and statuses have different signatures;
// completion tells which type it has to be cast back to before it is called. None marks a call
// with nothing to complete.
struct Call {
  Call() = default;
  // The defaults let a call without a callback be written as its name alone, or as name, texts and
  // handle. Such a call keeps Completion::None, so record() cannot refuse it and
  // complete_outstanding() passes it over.
  Call(std::string f, std::vector<std::string> t = {}, VmSdk* h = nullptr, void* ud = nullptr,
       void (*cb)() = nullptr, Completion c = Completion::None)
      : function(std::move(f)), texts(std::move(t)), handle(h), user_data(ud), callback(cb), completion(c) {}

  std::string function;
  std::vector<std::string> texts;
  VmSdk* handle = nullptr;
  void* user_data = nullptr;
  void (*callback)() = nullptr;
  Completion completion = Completion::None;
  bool accepted = true;  // the function said yes: the context belongs to its callback now
  // Set by take_call() under the engine's lock. The daemon's context is handed back through the
  // callback once, so a call already marked must not be completed a second time.
  bool completed = false;
  // vmConnect only.
  void* tun_user_data = nullptr;
  VmTunWriteCallback tun_write = nullptr;
  VmErrorReportCallback error_report = nullptr;
  // Starts with every bit set, so a record no connect has filled in cannot pass for connect number
  // 1 of a service: its low 32 bits are 0xffffffff.
  std::uint64_t report_value = ~std::uint64_t{0};
};

// What the engine functions below share, guarded by one mutex. Calls are appended in the order the
// daemon makes them and stay in place until reset(), so a position in the list names a call for
// the rest of a case: after one Init, index 0 is create_sdk and index 1 the first request.
struct Engine {
  std::mutex mutex;
  std::vector<Call> calls;
  bool create_fails = false;
  bool refuse_requests = false;
  std::optional<std::string> error_text;
  std::size_t handles_made = 0;
  std::size_t tun_packets = 0;
  // What each handle was told about the TUN-write callback's pass-end call.
  std::map<VmSdk*, bool> pass_end;

  // Forgets the recorded calls, including those still waiting for their callback, so a case that
  // runs several rounds completes the outstanding ones before it comes here. handles_made is left
  // as it is: the next instance then takes the next handle number rather than starting again from
  // the first.
  void reset() {
    std::lock_guard lock(mutex);
    calls.clear();
    pass_end.clear();
    create_fails = false;
    refuse_requests = false;
    error_text.reset();
    tun_packets = 0;
  }
};

// The table of engine functions holds plain function pointers with no room for a state of their
// own, so all of them reach their state through this one object. It is built on first use and
// lives until the process ends.
Engine& engine() {
  static Engine e;
  return e;
}

// Casting a function pointer to another function pointer type and back gives the original value.
// Calling it through the wrong type is undefined, which is why the complete_with functions cast
// back first.
template <class F>
void (*erased(F f))() {
  return reinterpret_cast<void (*)()>(f);
}

// Decides whether the engine takes the call, then records it either way, so that a refused request
// can still be seen to have arrived. The refusal applies to calls with a completion alone: with
// refuse_requests set, a CheckSecret still gets its set_device_key accepted and then has its
// check_secret refused.
bool record(Call call) {
  auto& e = engine();
  std::lock_guard lock(e.mutex);
  if (call.completion != Completion::None) call.accepted = !e.refuse_requests;
  // The flag is both stored with the call and returned to the daemon. The two must agree, because
  // complete_outstanding() relies on the stored one to know whose the context is.
  const bool accepted = call.accepted;
  e.calls.push_back(std::move(call));
  return accepted;
}

// Building a std::string from a null pointer is undefined, so null gets a text of its own, which
// then shows up plainly in a failed comparison.
std::string text(const char* t) { return t == nullptr ? std::string("<null>") : std::string(t); }

// Shared by the engine functions that are answered with a text. The returned bool is the engine's
// yes or no to the daemon: yes leaves the context waiting for complete_with_text(), no leaves it
// with the daemon.
bool result_call(const char* function, std::vector<std::string> texts, VmSdk* sdk, void* user_data,
                 VmResultCallback callback) {
  Call call{function, std::move(texts), sdk, user_data, erased(callback), Completion::Result};
  return record(std::move(call));
}

// As result_call(), for the functions whose callback gets a bool; these are answered through
// complete_with_status().
bool status_call(const char* function, std::vector<std::string> texts, VmSdk* sdk, void* user_data,
                 VmStatusCallback callback) {
  Call call{function, std::move(texts), sdk, user_data, erased(callback), Completion::Status};
  return record(std::move(call));
}

// The engine every window request of these cases reaches: each call is recorded with its texts and
// its context, and a request is accepted unless the case has the engine refuse it.
struct RecordingSdk {
  // Hands out a new handle, or null when the case has creation fail, and records the call in both
  // cases. The keep-alive callback is stored with completion None: it may run many times or not at
  // all, so the cases call it themselves through the recorded callback and context.
  static VmSdk* create_sdk(const char* platform, const char* device_name, const char* uuid, const char* version,
                           bool is_en, void* user_data, VmKeepAliveCallback keepalive) {
    VmSdk* handle = nullptr;
    {
      // The lock ends with this block, before record() takes the same mutex; std::mutex is not
      // recursive, so holding it any longer would hang the call.
      auto& e = engine();
      std::lock_guard lock(e.mutex);
      if (!e.create_fails) handle = fake_sdk::handle(e.handles_made++);
    }
    // The language flag is recorded as the text "1" or "0", so that everything Init passes can be
    // compared as one list: Init{"linux", "desk", "uuid-1", "1.2.3", true} gives linux, desk,
    // uuid-1, 1.2.3, 1.
    Call call{"create_sdk", {text(platform), text(device_name), text(uuid), text(version), is_en ? "1" : "0"}};
    call.handle = handle;
    call.user_data = user_data;
    call.callback = erased(keepalive);
    (void)record(std::move(call));
    return handle;
  }

  // Recorded with its handle and otherwise without effect. Calls made earlier on that handle stay
  // open and can still be answered, which the cases about late results make use of.
  static bool destroy_sdk(VmSdk* sdk) {
    Call call{"destroy_sdk"};
    call.handle = sdk;
    (void)record(std::move(call));
    return true;
  }

  // Gives a fresh copy made by strdup on every call, so the receiver has to release it with
  // free(). Null says the engine has no text. Reading does not clear error_text: it stays until
  // the case sets another one or reset() runs.
  static char* get_error(VmSdk*) {
    auto& e = engine();
    std::lock_guard lock(e.mutex);
    return e.error_text ? ::strdup(e.error_text->c_str()) : nullptr;
  }

  static bool get_authentication(VmSdk* sdk, const char* username, void* user_data, VmResultCallback cb) {
    return result_call("get_authentication", {text(username)}, sdk, user_data, cb);
  }
  static bool login(VmSdk* sdk, const char* username, const char* password, const char* totp, const char* u2f,
                    void* user_data, VmResultCallback cb) {
    return result_call("login", {text(username), text(password), text(totp), text(u2f)}, sdk, user_data, cb);
  }
  static bool check_secret(VmSdk* sdk, const char* username, const char* secret, void* user_data,
                           VmResultCallback cb) {
    return result_call("check_secret", {text(username), text(secret)}, sdk, user_data, cb);
  }
  // Connect carries two contexts. The one for the result goes back through the result callback;
  // the one for the TUN side is only recorded here, as is the report value, which is a plain
  // number and no pointer. No tunnel runs, so tun_write and error_report are kept for the cases to
  // compare or call.
  static bool connect(VmSdk* sdk, void* result_user_data, void* tun_user_data, std::uint64_t report_value,
                      VmResultCallback cb, VmTunWriteCallback tun_write, VmErrorReportCallback error_report) {
    Call call{"connect", {}, sdk, result_user_data, erased(cb), Completion::Result};
    call.tun_user_data = tun_user_data;
    call.tun_write = tun_write;
    call.error_report = error_report;
    call.report_value = report_value;
    return record(std::move(call));
  }
  static bool disconnect(VmSdk* sdk, void* user_data, VmStatusCallback cb) {
    return status_call("disconnect", {}, sdk, user_data, cb);
  }
  static bool send_signup_code(VmSdk* sdk, const char* group, const char* phone, void* user_data,
                               VmStatusCallback cb) {
    return status_call("send_signup_code", {text(group), text(phone)}, sdk, user_data, cb);
  }
  static bool check_signup_code(VmSdk* sdk, const char* group, const char* phone, const char* code, void* user_data,
                                VmStatusCallback cb) {
    return status_call("check_signup_code", {text(group), text(phone), text(code)}, sdk, user_data, cb);
  }
  static bool signup(VmSdk* sdk, const char* group, const char* phone, const char* password, const char* name,
                     const char* comment, void* user_data, VmStatusCallback cb) {
    return status_call("signup", {text(group), text(phone), text(password), text(name), text(comment)}, sdk,
                       user_data, cb);
  }
  static bool send_reset_password_code(VmSdk* sdk, const char* username, void* user_data, VmStatusCallback cb) {
    return status_call("send_reset_password_code", {text(username)}, sdk, user_data, cb);
  }
  static bool check_reset_password_code(VmSdk* sdk, const char* username, const char* code, void* user_data,
                                        VmStatusCallback cb) {
    return status_call("check_reset_password_code", {text(username), text(code)}, sdk, user_data, cb);
  }
  static bool set_new_password(VmSdk* sdk, const char* username, const char* password, void* user_data,
                               VmStatusCallback cb) {
    return status_call("set_new_password", {text(username), text(password)}, sdk, user_data, cb);
  }
  // Has no callback, so its completion stays None: record() accepts it whatever refuse_requests
  // says, and there is no context to give back.
  static bool set_device_key(VmSdk* sdk, const char* key) {
    Call call{"set_device_key", {text(key)}, sdk};
    return record(std::move(call));
  }

  // Kept apart from the calls: it is part of every handle's start, not a window's request.
  static bool set_tun_write_pass_end(VmSdk* sdk, bool on) {
    auto& e = engine();
    std::lock_guard lock(e.mutex);
    e.pass_end[sdk] = on;
    return true;
  }

  // Claims the whole packet as taken by returning its length, and counts it. The lock is needed
  // even for this counter because reset() writes it under the same mutex.
  static std::int32_t block_tun_write(VmSdk*, const std::uint8_t*, std::uint32_t length) {
    auto& e = engine();
    std::lock_guard lock(e.mutex);
    ++e.tun_packets;
    return static_cast<std::int32_t>(length);
  }
  static constexpr auto block_tun_write_batch = fake_sdk::block_tun_write_batch<block_tun_write>;
};

// Each service is given a pointer to this table through Settings::sdk. As a constant of static
// lifetime it outlasts every service the fixtures make.
const SdkApi kFakeApi = fake_sdk::sdk_table<RecordingSdk>();

// Returns a copy made under the lock, so a case can go through it while further calls are
// recorded. The copy is a snapshot: code that waits for a new call has to ask again each time, as
// the conditions given to pump_until() do.
std::vector<Call> calls() {
  auto& e = engine();
  std::lock_guard lock(e.mutex);
  return e.calls;
}

std::vector<std::string> function_names() {
  std::vector<std::string> names;
  for (const auto& call : calls()) names.push_back(call.function);
  return names;
}

// Marks call `index` completed and gives it, for its callback to run as the engine would.
void take_call(std::size_t index, Completion completion, Call& call) {
  // The call comes back through a parameter because GoogleTest's ASSERT macros can be used only in
  // functions returning void. When one of them fails, the caller's Call stays empty with a null
  // callback. The lock is gone once this returns, so a callback that leads back to get_error()
  // does not meet a held mutex.
  auto& e = engine();
  std::lock_guard lock(e.mutex);
  ASSERT_LT(index, e.calls.size());
  ASSERT_EQ(e.calls[index].completion, completion) << e.calls[index].function;
  ASSERT_FALSE(e.calls[index].completed);
  // Marked before the callback runs, so that TearDown does not run the same callback again on a
  // context that has been given back.
  e.calls[index].completed = true;
  call = e.calls[index];
}

// Answers a recorded request as the engine would, on the test's own thread. The callback only
// leads to a message in the service's queue; the window gets its frame when a later pass handles
// that queue. The text travels as pointer and length and need not end in a NUL.
void complete_with_text(std::size_t index, std::string_view reply) {
  Call call;
  take_call(index, Completion::Result, call);
  // A failed assertion in take_call() leaves only that function, so execution arrives here with an
  // empty Call. The null callback stops it from being called.
  if (call.callback == nullptr) return;
  reinterpret_cast<VmResultCallback>(call.callback)(call.user_data, reply.data(),
                                                     static_cast<std::uint32_t>(reply.size()));
}

// The counterpart for calls that end in a yes or no. Using it on a call recorded with
// Completion::Result fails the test in take_call() instead of calling the callback through the
// wrong type.
void complete_with_status(std::size_t index, bool status) {
  Call call;
  take_call(index, Completion::Status, call);
  if (call.callback == nullptr) return;
  reinterpret_cast<VmStatusCallback>(call.callback)(call.user_data, status);
}

// Every context the daemon handed over goes back through its callback, so that the leak check
// only ever reports contexts the daemon itself lost.
void complete_outstanding() {
  // Works on a snapshot while completing by index in the live list. That holds because calls are
  // appended and never moved, so index i means the same call in both.
  const auto all = calls();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A refused call's context is still the daemon's and was released by it on the spot; running
    // its callback would touch freed memory. A completed call has already given its context back.
    if (!all[i].accepted || all[i].completed) continue;
    // The content hardly matters here: an empty reply and a false status serve to bring the
    // context back through its callback.
    if (all[i].completion == Completion::Result) complete_with_text(i, "");
    if (all[i].completion == Completion::Status) complete_with_status(i, false);
  }
}

std::size_t count_calls(std::string_view function) {
  const auto names = function_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), function));
}

// Needs at least one recorded call: with none, the unsigned subtraction would wrap round to the
// largest index.
std::size_t last_call_index() {
  auto& e = engine();
  std::lock_guard lock(e.mutex);
  return e.calls.size() - 1;
}

// ---- a window ------------------------------------------------------------------------------------

sockaddr_un unix_address(const fs::path& path) {
  // The structure starts zeroed and at most one byte less than sun_path is copied, so the path
  // ends in a NUL whatever its length. A path that is too long would be cut without a word, hence
  // the fixture's short directory under /tmp.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A client connection as a window holds it. It shares its thread with the daemon's loop, so
// reading must not wait: collect() takes what is there and the fixture alternates it with passes.
// Copying is forbidden because the descriptor is closed by the destructor.
class Window {
 public:
  // Failure to connect is not an assertion here but is kept in connected_, since some cases expect
  // the connection to fail. A listening socket lets connect() succeed from its backlog, so
  // connected() may be true before the daemon has accepted the window, or even when it is about to
  // turn it away.
  explicit Window(const fs::path& socket_path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un address = unix_address(socket_path);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Window() { close(); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // The descriptor is set to -1 so that the destructor, or a second close, does not close a number
  // the kernel may have given to something else by then.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Encodes into a buffer of the protocol's full size and sends just the length fill_buffer()
  // reports. A message that cannot be encoded fails the test here rather than putting a broken
  // frame on the wire.
  void send(const CoreRequestMessage& message) {
    std::array<std::uint8_t, ip::kBufferSize> buffer{};
    auto length = message.fill_buffer(buffer);
    ASSERT_TRUE(length.has_value());
    send_bytes(std::span<const std::uint8_t>(buffer.data(), *length));
  }

  void send_bytes(std::span<const std::uint8_t> bytes) {
    // send() may take only part of the bytes, so the rest is offered again until none is left.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. The socket blocks and the daemon runs on this same thread, so what is sent
    // between passes has to fit the socket buffer.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }

  // Takes in whatever has arrived, without waiting.
  void collect() {
    std::array<std::uint8_t, 4096> buffer{};
    // Reads until the socket has nothing more. A count of 0 is the daemon's end of the connection
    // and is remembered; a negative one is usually just "nothing there yet" and ends the round
    // quietly.
    while (fd_ >= 0) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 0) closed_by_peer_ = true;
      if (n <= 0) return;
      // The frame buffer is a member and not a local, so that a frame cut by the 4096-byte read
      // can be finished by the next one. Frames that cannot be split off and frames that are no
      // valid response both go into undecodable, so a case can tell silence from garbage.
      frames_.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), [&](const auto& frame) {
        if (!frame) {
          ++undecodable;
          return;
        }
        auto message = ip::receive_response(*frame);
        if (message) {
          received.push_back(*message);
        } else {
          ++undecodable;
        }
      });
    }
  }

  // Decoded answers in the order they arrived. next_response() takes them from the front, so
  // whatever is still here after a case has read its answers was not expected.
  std::deque<CoreResponseMessage> received;
  std::size_t undecodable = 0;
  bool closed_by_peer_ = false;

 private:
  int fd_;
  bool connected_ = false;
  ip::FrameBuffer frames_;
};

// A socket bound and listening at a path, as another program's; its file stays when it goes.
class Listener {
 public:
  explicit Listener(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un address = unix_address(path);
    // EXPECT is used because ASSERT returns from its function, which a constructor does not allow.
    // A failed bind therefore marks the test as failed and goes on.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 8), 0) << std::strerror(errno);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  int fd_;
};

// Opens a window whose credentials name `uid` by switching this thread's effective uid (the
// kernel keeps credentials per thread) for the connect only.
std::unique_ptr<Window> window_as(uid_t uid, const fs::path& socket_path) {
  // The raw system call changes this thread alone, whereas the C library's wrapper would switch
  // every thread of the process. Just the effective uid changes; real and saved uid stay 0, which
  // is what lets the second call switch back. The kernel notes the peer's credentials at connect
  // time, so the window keeps the uid for its whole life.
  if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return nullptr;
  auto window = std::make_unique<Window>(socket_path);
  if (::syscall(SYS_setresuid, -1, 0, -1) != 0) std::abort();  // the rest of the test must stay root
  return window;
}

// ---- the fixture ---------------------------------------------------------------------------------

class CoreServiceTest : public ::testing::Test {
 protected:
  // Prepares settings_ without starting a service, so a case can still change limits, names or
  // routes before it calls start(). Everything on disk lies in a directory of the case's own. The
  // log capture begins last, so it holds lines of the case and none of the preparation.
  void SetUp() override {
    engine().reset();
    // mkdtemp() replaces the six X characters in place, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/core_service_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Windows of other users must reach the socket inside.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    socket_path_ = dir_ / "core_daemon.uds";
    settings_.sdk = &kFakeApi;
    settings_.userinfo.directory = dir_ / "record";
    SKIP_WITHOUT_NAMESPACE();
    // A real device, in the program's own network namespace; the route task works on a table in
    // memory, which lists it.
    settings_.tun_name = kTunName;
    settings_.route_threads = 1;
    // The route task works on a table in memory and a resolver file of the case's own.
    routes_ = std::make_shared<testing_support::FakeRoutes>();
    routes_->physical = ro::NICInfo{2, "eth0", boost::asio::ip::make_address_v4("192.168.1.20"),
                                    boost::asio::ip::make_address_v4("192.168.1.1")};
    routes_->tun = ro::NICInfo{9, kTunName, boost::asio::ip::make_address_v4("10.8.0.2"), {}};
    settings_.routes.environment = routes_;
    // No such file is created. A Clear therefore ends with a log line beginning "read
    // resolv.conf:", and some cases wait for that line as the sign that the route task is done.
    settings_.routes.resolv_conf = dir_ / "resolv.conf";
    settings_.routes.record = dir_ / "run" / "routes.json";
    capture_.emplace();
  }

  // Runs after a skipped SetUp too, when service_ and capture_ are still empty. The order matters:
  // contexts go back while the service is still there to receive them, then the windows and the
  // service go, then the capture, so that lines written during the service's end are still caught,
  // and the files last.
  void TearDown() override {
    complete_outstanding();
    windows_.clear();
    service_.reset();
    capture_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The assertion leaves only this function, so a failed set-up marks the test as failed and the
  // case runs on. Settings changed after this call do not belong to the service it made.
  void start() {
    service_ = cs::CoreService::setup(socket_path_.string(), settings_);
    ASSERT_NE(service_, nullptr);
  }

  // The window waits in the listening socket's backlog until a pass accepts it; a case that needs
  // it accepted waits for client_count(). Windows are held by pointer, so the reference stays good
  // when windows_ grows, and ends with windows_.clear().
  Window& open_window() {
    windows_.push_back(std::make_unique<Window>(socket_path_));
    EXPECT_TRUE(windows_.back()->connected()) << std::strerror(errno);
    return *windows_.back();
  }

  // Puts a window made elsewhere, such as by window_as(), among the others, so that pump_until()
  // reads it too and TearDown closes it.
  Window& adopt(std::unique_ptr<Window> window) {
    EXPECT_NE(window, nullptr);
    EXPECT_TRUE(window->connected());
    windows_.push_back(std::move(window));
    return *windows_.back();
  }

  // Runs passes until `done`; the bounds only keep a broken daemon from hanging the test.
  bool pump_until(const std::function<bool()>& done, bool collect = true, int max_passes = 5000) {
    // Each pass waits up to 1 ms for the loop's events, so the count bounds the wait by events,
    // not by a clock a loaded machine could outrun.
    for (int i = 0; i < max_passes; ++i) {
      // Windows are read before the condition is tested, so the condition sees the answers of the
      // pass before. With collect off the answers stay in the kernel's buffer, which the case that
      // closes a window with unread data depends on.
      if (collect) {
        for (auto& window : windows_) window->collect();
      }
      if (done()) return true;
      service_->pass(std::chrono::milliseconds{1});
    }
    // The last pass may have brought what was awaited, so windows and condition are looked at once
    // more before giving up.
    if (collect) {
      for (auto& window : windows_) window->collect();
    }
    return done();
  }

  // Runs passes that do not wait and reads the windows once at the end. It is meant for showing
  // that nothing more comes: after a few passes anything already on its way would have been
  // delivered. To wait for something to happen, pump_until() is the right one.
  void pump(int passes) {
    for (int i = 0; i < passes; ++i) service_->pass(std::chrono::milliseconds{0});
    for (auto& window : windows_) window->collect();
  }

  // Takes the oldest answer of this window, running the loop until there is one. All windows are
  // read meanwhile, so frames for others collect in their own queues. The empty result means that
  // none came within the pass limit.
  std::optional<CoreResponseMessage> next_response(Window& window) {
    if (!pump_until([&] { return !window.received.empty(); })) return std::nullopt;
    auto message = window.received.front();
    window.received.pop_front();
    return message;
  }

  // Init from `window`, answered; the engine's calls are forgotten afterwards so that a case sees
  // only its own.
  void init(Window& window, std::string device_name = "desk") {
    // The frame has to be the very next answer of the window, so anything sent for an earlier
    // request fails here. The create_sdk call stays in the recorded list: a case counts from it,
    // with its own first request at index 1 after one init.
    window.send(req::Init{"linux", device_name, "uuid-1", "1.2.3", true});
    auto answer = next_response(window);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(*answer, CoreResponseMessage{res::InitOk{device_name}});
  }

  bool logged(std::string_view text) { return capture_->sink().contains(text); }

  std::size_t count_logged(std::string_view text) {
    std::size_t n = 0;
    for (const auto& record : capture_->sink().records()) n += record.message.find(text) != std::string::npos;
    return n;
  }

  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> found;
    for (const auto& record : capture_->sink().records()) {
      if (record.message.find(text) != std::string::npos) found.push_back(record.message);
    }
    return found;
  }

  // Route lines come from the route task's own thread.
  bool route_logged(std::string_view what, std::size_t times = 1) {
    // `times` counts from the start of the capture, not from this call. A case that waits for a
    // further line takes the count first and asks for one more, as in route_logged("Clear",
    // clears_before + 1).
    return pump_until([&] { return count_logged(std::string("route operation: ") + std::string(what)) >= times; });
  }

  // When the call is not there this adds a failure and returns the list's size, an index
  // take_call() then rejects. It does not wait, so the call has to have been recorded before.
  std::size_t index_of(std::string_view function, std::size_t from = 0) {
    const auto all = calls();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].function == function) return i;
    }
    ADD_FAILURE() << "no call of " << function;
    return all.size();
  }

  fs::path dir_;
  fs::path socket_path_;
  cs::Settings settings_;
  std::shared_ptr<testing_support::FakeRoutes> routes_;
  std::optional<telvo_protocol::log::ScopedCapture> capture_;
  std::unique_ptr<cs::CoreService> service_;
  // Held by pointer so that references given out by open_window() survive growth of the vector.
  // The position is the order of opening, which the case about the window cap uses as an index.
  std::vector<std::unique_ptr<Window>> windows_;
};

// Builds a text with a NUL inside, or at its end: nul_text("al", "ice") has six bytes and
// nul_text("probe", "") also six. The engine takes C strings and would see such a text cut short,
// so the daemon refuses it without calling the engine. That makes an Auth with one a handy probe:
// it is answered at once and leaves no recorded call.
std::string nul_text(std::string_view before, std::string_view after) {
  std::string t(before);
  t.push_back('\0');
  t.append(after);
  return t;
}

// ---- requests before Init ----------------------------------------------------------------------

TEST_F(CoreServiceTest, RequestsBeforeInitReachNoEngineAndGetNoAnswer) {
  start();
  Window& window = open_window();
  // One request of each kind but Init and GetUserInfo. None may be answered before an instance
  // exists, which init() checks by requiring InitOk as the first frame the window gets.
  const std::vector<CoreRequestMessage> requests = {
      req::Auth{"alice"},
      req::Login{"alice", "pw"},
      req::Connect{},
      req::Disconnect{},
      req::SignupSendCode{"grp", "138"},
      req::SignupCodeCheck{"grp", "138", "4711"},
      req::Signup{"grp", "138", "pw", "Ann", "hi"},
      req::ResetPasswdSend{"bob"},
      req::ResetPasswdCheck{"bob", "4711"},
      req::NewPasswdSet{"bob", "new"},
      req::SetDeviceKey{"dk"},
      req::CheckSecret{"bob", "s", "dk"},
  };
  for (const auto& request : requests) window.send(request);
  // Frames are handled in order, so the Init's answer comes after anything the others caused.
  init(window);
  EXPECT_EQ(function_names(), std::vector<std::string>{"create_sdk"});
  pump(5);
  EXPECT_TRUE(window.received.empty());
  EXPECT_FALSE(logged("Auth alice"));
  EXPECT_FALSE(logged("route operation"));
}

// ---- dispatch: request → engine call → callback → answer --------------------------------------

struct ExpectedCall {
  std::string function;
  std::vector<std::string> texts;
};

// A request and everything that must follow from it: the engine calls in order, the answers in
// order, and the route operation if there is one. `complete` runs on the last expected call, so in
// a row with several calls the one with the callback has to stand last.
struct DispatchRow {
  std::string name;
  CoreRequestMessage request;
  std::vector<ExpectedCall> expected_calls;
  std::optional<std::string> error_text;               // what the engine's vmGetError holds
  std::function<void(std::size_t call)> complete;      // null: the request has no callback
  std::vector<CoreResponseMessage> answers;            // to the asking window, in order
  std::optional<std::string> route_line;               // posted to the route task
  friend void PrintTo(const DispatchRow& row, std::ostream* os) { *os << row.name; }
};

// Returns an action to run later, once the call's index is known. The text is captured by value
// because the row outlives the argument it was made from.
std::function<void(std::size_t)> reply(std::string json) {
  return [json](std::size_t call) { complete_with_text(call, json); };
}
std::function<void(std::size_t)> status(bool ok) {
  return [ok](std::size_t call) { complete_with_status(call, ok); };
}

// The rows show how the engine's text travels. A failed Auth sends it in an ErrorMessage of its
// own before AuthFailed; the failed account requests carry it inside their answer; LoginFailed and
// CheckSecretFailed leave it out, as do successes, even when a text is set. Disconnect posts a
// Clear whether the engine reports true or false.
const std::vector<DispatchRow>& dispatch_rows() {
  static const std::vector<DispatchRow> rows = {
      {"AuthOk", req::Auth{"alice"}, {{"get_authentication", {"alice"}}}, std::nullopt,
       reply(R"({"ok":true,"authentication":"tok-1"})"), {res::AuthOk{"tok-1"}}, std::nullopt},
      {"AuthFailedWithEngineText", req::Auth{"alice"}, {{"get_authentication", {"alice"}}}, "bad password",
       reply(R"({"ok":false})"), {res::ErrorMessage{1, "bad password"}, res::AuthFailed{"alice"}}, std::nullopt},
      {"AuthFailedWithoutEngineText", req::Auth{"alice"}, {{"get_authentication", {"alice"}}}, std::nullopt,
       reply(R"({"ok":false})"), {res::AuthFailed{"alice"}}, std::nullopt},
      {"LoginFailed", req::Login{"alice", "pw-secret-1"}, {{"login", {"alice", "pw-secret-1", "", ""}}}, "no such user",
       reply(R"({"ok":false})"), {res::LoginFailed{"alice"}}, std::nullopt},
      {"ConnectFailed", req::Connect{}, {{"connect", {}}}, std::nullopt, reply(R"({"ok":false})"),
       {res::ConnectFailed{}}, std::nullopt},
      {"DisconnectOk", req::Disconnect{}, {{"disconnect", {}}}, std::nullopt, status(true),
       {res::DisconnectResult{true}}, "Clear"},
      {"DisconnectFailed", req::Disconnect{}, {{"disconnect", {}}}, "busy", status(false),
       {res::DisconnectResult{false}}, "Clear"},
      {"SignupSendCodeOk", req::SignupSendCode{"grp", "13800000000"},
       {{"send_signup_code", {"grp", "13800000000"}}}, std::nullopt, status(true), {res::SignupCodeSendOk{}}, std::nullopt},
      {"SignupSendCodeFailedGetsEngineText", req::SignupSendCode{"grp", "138"}, {{"send_signup_code", {"grp", "138"}}},
       "too often", status(false), {res::SignupCodeSendFailed{"too often"}}, std::nullopt},
      {"SignupCodeCheckFailedGetsEngineText", req::SignupCodeCheck{"grp", "138", "4711"},
       {{"check_signup_code", {"grp", "138", "4711"}}}, "code expired", status(false),
       {res::SignupCodeCheckFailed{"code expired"}}, std::nullopt},
      {"SignupCodeCheckOk", req::SignupCodeCheck{"grp", "138", "4711"},
       {{"check_signup_code", {"grp", "138", "4711"}}}, "ignored", status(true), {res::SignupCodeCheckOk{}}, std::nullopt},
      {"SignupOk", req::Signup{"grp", "138", "pw-secret-1", "Ann", "hi"}, {{"signup", {"grp", "138", "pw-secret-1", "Ann", "hi"}}},
       std::nullopt, status(true), {res::SignupOk{}}, std::nullopt},
      {"SignupFailedWithoutEngineText", req::Signup{"grp", "138", "pw-secret-1", "Ann", "hi"},
       {{"signup", {"grp", "138", "pw-secret-1", "Ann", "hi"}}}, std::nullopt, status(false), {res::SignupFailed{}}, std::nullopt},
      {"SignupFailedGetsEngineText", req::Signup{"grp", "138", "pw-secret-1", "Ann", "hi"},
       {{"signup", {"grp", "138", "pw-secret-1", "Ann", "hi"}}}, "phone taken", status(false),
       {res::SignupFailed{"phone taken"}}, std::nullopt},
      {"ResetPasswdSendOk", req::ResetPasswdSend{"bob"}, {{"send_reset_password_code", {"bob"}}}, std::nullopt,
       status(true), {res::ResetPasswdSendOk{}}, std::nullopt},
      {"ResetPasswdSendFailedGetsEngineText", req::ResetPasswdSend{"bob"}, {{"send_reset_password_code", {"bob"}}},
       "unknown user", status(false), {res::ResetPasswdSendFailed{"unknown user"}}, std::nullopt},
      {"ResetPasswdCheckOk", req::ResetPasswdCheck{"bob", "4711"}, {{"check_reset_password_code", {"bob", "4711"}}},
       std::nullopt, status(true), {res::ResetPasswdCheckOk{}}, std::nullopt},
      {"ResetPasswdCheckFailedGetsEngineText", req::ResetPasswdCheck{"bob", "4711"},
       {{"check_reset_password_code", {"bob", "4711"}}}, "wrong code", status(false),
       {res::ResetPasswdCheckFailed{"wrong code"}}, std::nullopt},
      {"NewPasswdSetOk", req::NewPasswdSet{"bob", "new-pw-2"}, {{"set_new_password", {"bob", "new-pw-2"}}}, std::nullopt,
       status(true), {res::NewPasswdSetOk{}}, std::nullopt},
      {"NewPasswdSetFailedGetsEngineText", req::NewPasswdSet{"bob", "new-pw-2"}, {{"set_new_password", {"bob", "new-pw-2"}}},
       "too weak", status(false), {res::NewPasswordSetFailed{"too weak"}}, std::nullopt},
      {"SetDeviceKeyIsNotAnswered", req::SetDeviceKey{"dk-key-4"}, {{"set_device_key", {"dk-key-4"}}}, std::nullopt,
       nullptr, {}, std::nullopt},
      {"CheckSecretOk", req::CheckSecret{"bob", "s3cret-3", "dk-key-4"},
       {{"set_device_key", {"dk-key-4"}}, {"check_secret", {"bob", "s3cret-3"}}}, std::nullopt,
       reply(R"({"ok":true,"authentication":"auth-2"})"), {res::CheckSecretOk{"auth-2"}}, std::nullopt},
      {"CheckSecretFailedHasNoErrorMessage", req::CheckSecret{"bob", "s3cret-3", "dk-key-4"},
       {{"set_device_key", {"dk-key-4"}}, {"check_secret", {"bob", "s3cret-3"}}}, "expired", reply(R"({"ok":false})"),
       {res::CheckSecretFailed{"bob"}}, std::nullopt},
  };
  return rows;
}

class CoreServiceDispatchTest : public CoreServiceTest, public ::testing::WithParamInterface<DispatchRow> {};

TEST_P(CoreServiceDispatchTest, RequestReachesEngineAndAnswerReachesTheAsker) {
  const DispatchRow& row = GetParam();
  start();
  Window& asker = open_window();
  // A second window that asks for nothing: it must get nothing, which shows that answers go to the
  // asker and are not sent to all.
  Window& other = open_window();
  init(asker);
  // Init's create_sdk is already recorded, so the calls of this row begin at `first`, which is 1
  // here.
  const std::size_t first = calls().size();
  // Set before the request is sent and read by get_error() when the daemon asks for the engine's
  // text. An empty optional makes get_error() return null.
  engine().error_text = row.error_text;
  asker.send(row.request);
  ASSERT_TRUE(pump_until([&] { return calls().size() >= first + row.expected_calls.size(); }));
  const auto made = calls();
  // The wait above ends as soon as enough calls are there; the exact count makes sure the request
  // did not cause more of them.
  ASSERT_EQ(made.size(), first + row.expected_calls.size());
  for (std::size_t i = 0; i < row.expected_calls.size(); ++i) {
    EXPECT_EQ(made[first + i].function, row.expected_calls[i].function);
    EXPECT_EQ(made[first + i].texts, row.expected_calls[i].texts);
    EXPECT_EQ(made[first + i].handle, made[0].handle) << "the call must go to the instance Init made";
  }
  // The last call is the one that takes a callback: a CheckSecret first makes a set_device_key,
  // which is never completed, and then the check_secret that is answered here.
  if (row.complete) row.complete(made.size() - 1);
  for (const auto& expected : row.answers) {
    auto answer = next_response(asker);
    ASSERT_TRUE(answer.has_value()) << "waiting for " << debug_string(expected);
    EXPECT_EQ(*answer, expected);
  }
  // A refused request is answered at once: the asker must hold nothing further once its last
  // expected frame has been handled, and the other window nothing at all.
  asker.send(req::Auth{nul_text("probe", "")});
  // Had the request caused one answer too many, it would arrive before this one and the comparison
  // below would fail on it.
  auto probe = next_response(asker);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(*probe, CoreResponseMessage{res::AuthFailed{nul_text("probe", "")}});
  other.collect();
  EXPECT_TRUE(other.received.empty()) << debug_string(other.received.front());
  if (row.route_line) {
    EXPECT_TRUE(route_logged(*row.route_line));
  }
  // Passwords, secrets and device keys never reach a log line.
  for (const auto& record : capture_->sink().records()) {
    // These are the distinctive secrets used in dispatch_rows(). A row that brings a new secret
    // needs it in this list as well, or its log lines go unchecked.
    for (const char* secret : {"pw-secret-1", "new-pw-2", "s3cret-3", "dk-key-4"}) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CoreServiceDispatchTest, ::testing::ValuesIn(dispatch_rows()),
                         [](const auto& row_info) { return row_info.param.name; });

// The error report has nothing but the report value to say whose session it ends: the value
// names the service and which of its connects it was.
TEST_F(CoreServiceTest, ConnectHandsTheEngineItsThreeCallbacksAndAReportValueNamingTheConnect) {
  start();
  Window& window = open_window();
  init(window);
  window.send(req::Connect{});
  // Two calls: the create_sdk of Init and the connect.
  ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
  const Call connect = calls()[1];
  EXPECT_EQ(connect.function, "connect");
  EXPECT_NE(cs::service_of(connect.report_value), 0u);
  // The low 32 bits number the connects of a service, starting at 1, and service_of() reads the
  // service's own number from the value. A service number of 0 is not handed out, so the value 0
  // names nobody.
  EXPECT_EQ(connect.report_value & 0xffff'ffffu, 1u);
  EXPECT_NE(connect.user_data, nullptr);
  EXPECT_NE(connect.callback, nullptr);
  EXPECT_NE(connect.tun_user_data, nullptr);
  EXPECT_EQ(connect.tun_write, &cs::connect_tun_write_callback);
  EXPECT_EQ(connect.error_report, &cs::connect_err_report_callback);
  EXPECT_EQ(reinterpret_cast<VmResultCallback>(connect.callback), &cs::connect_result_callback);
  // The TUN slot merges segments across a pass, so the handle is asked for the pass ends before
  // the connect; without them the last merged segments of a pass would wait for the next one.
  {
    std::lock_guard lock(engine().mutex);
    EXPECT_EQ(engine().pass_end, (std::map<VmSdk*, bool>{{connect.handle, true}}));
  }
  // A refused connect takes no number; the next accepted one takes the next, also on a new instance.
  engine().refuse_requests = true;
  // The refused connect is recorded too, with accepted false. That is why the wait further down
  // asks for a connect that was accepted and not just for one by name.
  window.send(req::Connect{});
  ASSERT_EQ(next_response(window), std::optional<CoreResponseMessage>(res::ConnectFailed{}));
  engine().refuse_requests = false;
  init(window, "again");
  window.send(req::Connect{});
  ASSERT_TRUE(pump_until([&] { return calls().back().function == "connect" && calls().back().accepted; }));
  // The count belongs to the service and not to the instance: after the Init in between, the next
  // accepted connect still follows on, so the low half goes from 1 to 2 and the service half stays
  // the same.
  EXPECT_EQ(calls().back().report_value, connect.report_value + 1);
  // Another service's connects carry another service's number.
  cs::Settings other_settings = settings_;
  other_settings.routes.resolv_conf = dir_ / "other-resolv.conf";
  other_settings.routes.record = dir_ / "other-run" / "routes.json";
  other_settings.tun_name = "utun-cst-other";  // the first service holds its own device
  auto other = cs::CoreService::setup((dir_ / "other.uds").string(), other_settings);
  ASSERT_NE(other, nullptr);
  Window other_window(dir_ / "other.uds");
  other_window.send(req::Init{"linux", "desk", "uuid-1", "1.2.3", true});
  other_window.send(req::Connect{});
  // Taken after both frames were sent but before any pass of the other service, so neither has
  // been handled yet. Two more calls are then due: create_sdk and connect. This window is not in
  // windows_, and pump_until() drives the first service, hence the loop by hand.
  const std::size_t before = calls().size();
  for (int i = 0; i < 5000 && calls().size() < before + 2; ++i) other->pass(std::chrono::milliseconds{1});
  ASSERT_EQ(calls().back().function, "connect");
  EXPECT_NE(cs::service_of(calls().back().report_value), cs::service_of(connect.report_value));
  EXPECT_EQ(calls().back().report_value & 0xffff'ffffu, 1u);
  // The callbacks of both services' connects run while both still exist; TearDown would come too
  // late for the second one.
  complete_outstanding();
  other.reset();
}

// The engine's reply to a connect in global mode.
constexpr std::string_view kConnectOkReply =
    R"({"sessionid":1,"routes":["0.0.0.0/0"],)"
    R"("pop":{"CMN":"1.1.1.1","CTN":"2.2.2.2","CUN":"3.3.3.3","name":"n","pe":"p"},)"
    R"("ok":true,"mtu":1400,)"
    R"("ipinfo":{"Country":"CN","IP":"192.0.2.1","ISP":"CTN","Province":"BJ","Region":"R"},)"
    R"("exclude-routes":[],"dns":"10.8.0.1",)"
    R"("dhcp":{"cidr":"10.8.0.0/24","gateway":"10.8.0.1","ip":"10.8.0.2"}})";

// Without a device nothing could enter the tunnel: the window must never hear it is connected.
TEST_F(CoreServiceTest, ConnectWithoutADeviceFailsAtOnceAndAsksTheEngineNothing) {
  // The name has 21 characters, where Linux allows an interface name 15. The daemon still sets up
  // and serves windows; the lack of a device shows only when one of them asks to connect.
  settings_.tun_name = "not-a-usable-tun-name";  // longer than an interface name: never created
  start();
  Window& window = open_window();
  init(window);
  window.send(req::Connect{});
  auto answer = next_response(window);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, CoreResponseMessage{res::ConnectFailed{}});
  EXPECT_EQ(count_calls("connect"), 0u);
  EXPECT_FALSE(logged("route operation: Configure"));
  // Exactly one line has to tell of the device, and with its name, so that the cause can be found
  // although the window hears nothing but ConnectFailed.
  const auto lines = lines_with("cannot be made through /dev/net/tun");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not-a-usable-tun-name"), std::string::npos) << lines[0];
  EXPECT_FALSE(service_->tunnel_up());
}

// The route task's word decides the answer: ConnectOk once the device, its address and its
// routes stand; otherwise ConnectFailed, everything taken back and the engine's session ended.
struct StandRow {
  // One way for the route task to succeed or fail. `shape` alters the table in memory, and `line`
  // is a part of the single error line that must tell what went wrong; it is not looked at when
  // the tunnel stands.
  const char* name;
  std::function<void(testing_support::FakeRoutes&)> shape;
  bool stands;
  const char* line;  // of the route task's error, when it does not stand
};

class TunnelStands : public CoreServiceTest, public ::testing::WithParamInterface<StandRow> {};

TEST_P(TunnelStands, ConnectOkOnlyOnceTheTunnelStands) {
  const auto& row = GetParam();
  // Done before start(), because the route task is at work on the table from set-up on, in a
  // thread of its own.
  row.shape(*routes_);
  start();
  Window& window = open_window();
  init(window);
  window.send(req::Connect{});
  ASSERT_TRUE(pump_until([&] { return count_calls("connect") == 1; }));
  // The engine's yes alone does not make a connection. The reply is turned into a Configure for
  // the route task, and the window's answer waits for the outcome of that.
  complete_with_text(index_of("connect"), kConnectOkReply);
  auto answer = next_response(window);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(route_logged("Configure"));
  if (row.stands) {
    EXPECT_EQ(*answer, CoreResponseMessage{res::ConnectOk{}});
    EXPECT_TRUE(service_->tunnel_up());
    EXPECT_EQ(count_calls("disconnect"), 0u);
    return;
  }
  EXPECT_EQ(*answer, CoreResponseMessage{res::ConnectFailed{}});
  EXPECT_FALSE(service_->tunnel_up());
  EXPECT_TRUE(route_logged("Clear"));
  // The engine believes itself connected, so the daemon has to end that session itself. The window
  // sent no Disconnect; the recorded one is the daemon's own.
  EXPECT_EQ(count_calls("disconnect"), 1u) << "the engine's session goes on with nothing routed into it";
  // One error line says what failed.
  std::size_t errors = 0;
  for (const auto& record : capture_->sink().records()) {
    // Adds 1 for a record that is both an error and holds the row's text. Asking for a sum of
    // exactly 1 catches a silent failure as well as one reported twice.
    errors += record.level == spdlog::level::err && record.message.find(row.line) != std::string::npos;
  }
  EXPECT_EQ(errors, 1u) << row.line;
  // A status the engine still sends says nothing of a connected tunnel.
  const Call create = calls()[0];
  // The callback gets two counters and a status, here 1, 2 and 1 for connected. The frame carries
  // the counters the other way round, giving KeepAlive{2, 1, ...}, and its status becomes 0
  // because the tunnel has been given up.
  reinterpret_cast<VmKeepAliveCallback>(create.callback)(create.user_data, 1, 2, 1);
  answer = next_response(window);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (CoreResponseMessage{res::KeepAlive{2, 1, 0}})) << "no tunnel is up now";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, TunnelStands,
    ::testing::Values(
        StandRow{"Stands", [](testing_support::FakeRoutes&) {}, true, ""},
        StandRow{"NoTunnelDevice", [](testing_support::FakeRoutes& r) { r.tun.reset(); }, false,
                 "no tunnel device utun-cst"},
        StandRow{"AddressNotPutBack", [](testing_support::FakeRoutes& r) { r.restore_error = EPERM; }, false,
                 "cannot be given its address 10.8.0.2 again"},
        StandRow{"NoPhysicalInterface", [](testing_support::FakeRoutes& r) { r.physical.reset(); }, false,
                 "no physical interface"},
        StandRow{"HalfSpaceRefused",
                 [](testing_support::FakeRoutes& r) {
                   r.refuse = [](const testing_support::FakeRoutes::Request& request) {
                     return request.op == testing_support::FakeRoutes::Op::Add &&
                                    request.route.destination.prefix_length == 1
                                ? ENETUNREACH
                                : 0;
                   };
                 },
                 false, "route 0.0.0.0/1 into the tunnel not set"}),
    [](const ::testing::TestParamInfo<StandRow>& row) { return std::string(row.param.name); });

// A status that says connected before the Configure's outcome is in says registering.
TEST_F(CoreServiceTest, KeepAliveSaysConnectedOnlyOnceTheConnectOkWentOut) {
  start();
  Window& window = open_window();
  init(window);
  window.send(req::Connect{});
  ASSERT_TRUE(pump_until([&] { return count_calls("connect") == 1; }));
  const Call create = calls()[0];
  // Status 1 means connected, but the Configure has not been asked for yet, so the window is told
  // 2 instead. The same status sent after ConnectOk passes unchanged, as the second call shows
  // with 3, 4, 1 arriving as KeepAlive{4, 3, 1}.
  reinterpret_cast<VmKeepAliveCallback>(create.callback)(create.user_data, 1, 2, 1);
  auto answer = next_response(window);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (CoreResponseMessage{res::KeepAlive{2, 1, 2}}));
  complete_with_text(index_of("connect"), kConnectOkReply);
  answer = next_response(window);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, CoreResponseMessage{res::ConnectOk{}});
  reinterpret_cast<VmKeepAliveCallback>(create.callback)(create.user_data, 3, 4, 1);
  answer = next_response(window);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (CoreResponseMessage{res::KeepAlive{4, 3, 1}}));
}

// A connect still in flight when the user disconnects (or the window closes) may be answered
// after the routes were cleared; pointing them at the tunnel again would leave the machine routed
// into a session that no longer runs.
TEST_F(CoreServiceTest, ConnectOkAfterTheTunnelWasGivenUpConfiguresNothing) {
  start();
  Window& window = open_window();
  init(window);
  window.send(req::Connect{});
  ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
  // The connect at index 1 is left unanswered on purpose. Waiting for the Clear makes sure the
  // tunnel was given up before the engine's late yes arrives.
  window.send(req::Disconnect{});
  ASSERT_TRUE(route_logged("Clear"));
  complete_with_text(1, R"({"sessionid":1,"routes":["0.0.0.0/0"],)"
                        R"("pop":{"CMN":"1.1.1.1","CTN":"2.2.2.2","CUN":"3.3.3.3","name":"n","pe":"p"},)"
                        R"("ok":true,"mtu":1400,)"
                        R"("ipinfo":{"Country":"CN","IP":"192.0.2.1","ISP":"CTN","Province":"BJ","Region":"R"},)"
                        R"("exclude-routes":[],"dns":"10.8.0.1",)"
                        R"("dhcp":{"cidr":"10.8.0.0/24","gateway":"10.8.0.1","ip":"10.8.0.2"}})");
  auto answer = next_response(window);
  ASSERT_TRUE(answer.has_value());
  // The window still hears the engine's answer to its connect. What must not follow is a
  // Configure, which the two log checks below make sure of.
  EXPECT_EQ(*answer, CoreResponseMessage{res::ConnectOk{}});
  EXPECT_TRUE(logged("connect result after the tunnel was given up: nothing configured"));
  EXPECT_FALSE(logged("route operation: Configure"));
}

TEST_F(CoreServiceTest, KeepAliveGoesToTheWindowWhoseInitMadeTheInstance) {
  start();
  // The window that does not own the instance is opened first, so a keep-alive sent to the first
  // connection instead of the owner would be noticed.
  Window& other = open_window();
  Window& owner = open_window();
  init(owner);
  const Call create = calls()[0];
  // The counters 10 and 20 differ so that their order in the frame can be seen: the answer holds
  // 20 first.
  reinterpret_cast<VmKeepAliveCallback>(create.callback)(create.user_data, 10, 20, 1);
  auto answer = next_response(owner);
  ASSERT_TRUE(answer.has_value());
  // No tunnel is up: whatever the engine says, nothing is connected.
  EXPECT_EQ(*answer, (CoreResponseMessage{res::KeepAlive{20, 10, 0}}));
  pump(3);
  EXPECT_TRUE(other.received.empty());
}

TEST_F(CoreServiceTest, InitPassesItsTextsAndASecondInitDestroysTheFirstInstanceFirst) {
  start();
  Window& window = open_window();
  // Both Inits are sent before any pass, so the second is already waiting when the first is
  // handled. The old instance has to be destroyed before the new one is made; the order create,
  // destroy, create checks that two never exist side by side.
  window.send(req::Init{"linux", "desk", "uuid-1", "1.2.3", true});
  window.send(req::Init{"win", "laptop", "uuid-2", "2.0", false});
  auto first = next_response(window);
  auto second = next_response(window);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, CoreResponseMessage{res::InitOk{"desk"}});
  EXPECT_EQ(*second, CoreResponseMessage{res::InitOk{"laptop"}});
  const auto made = calls();
  ASSERT_EQ(function_names(), (std::vector<std::string>{"create_sdk", "destroy_sdk", "create_sdk"}));
  EXPECT_EQ(made[0].texts, (std::vector<std::string>{"linux", "desk", "uuid-1", "1.2.3", "1"}));
  EXPECT_EQ(made[2].texts, (std::vector<std::string>{"win", "laptop", "uuid-2", "2.0", "0"}));
  EXPECT_EQ(made[1].handle, made[0].handle);
  EXPECT_NE(made[2].handle, made[0].handle);
  EXPECT_EQ(made[0].callback, erased(&cs::ka_callback));
  EXPECT_TRUE(service_->holds_sdk());
}

// ---- the engine's error text as it reaches a window ----------------------------------------------

struct ErrorTextRow {
  // An engine text and the form in which a window has to get it. The same rows run through two
  // tests, since the text reaches a window in two kinds of frame.
  std::string name;
  std::string engine_text;
  std::string sent_text;
  friend void PrintTo(const ErrorTextRow& row, std::ostream* os) { *os << row.name; }
};

// A text is cut to 255 bytes but never inside a UTF-8 character. With 254 letters and a two-byte
// character the whole would be 256 bytes, so the character goes and 254 remain. With 251 letters a
// four-byte character ends exactly at 255 and stays, while the "b" after it goes. A byte that is
// not valid UTF-8 becomes the three bytes of U+FFFD.
const std::vector<ErrorTextRow>& error_text_rows() {
  static const std::vector<ErrorTextRow> rows = {
      {"Short", "no route", "no route"},
      {"Exactly255", std::string(255, 'a'), std::string(255, 'a')},
      {"Ascii300", std::string(300, 'a'), std::string(255, 'a')},
      {"TwoByteCharacterAcrossTheLimit", std::string(254, 'a') + "\xC3\xA9zz", std::string(254, 'a')},
      {"ThreeByteCharacterAcrossTheLimit", std::string(253, 'a') + "\xE2\x82\xAC", std::string(253, 'a')},
      {"FourByteCharacterAcrossTheLimit", std::string(252, 'a') + "\xF0\x9F\x98\x80", std::string(252, 'a')},
      {"FourByteCharacterEndingAtTheLimit", std::string(251, 'a') + "\xF0\x9F\x98\x80" + "b",
       std::string(251, 'a') + "\xF0\x9F\x98\x80"},
      {"InvalidUtf8IsReplaced", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  return rows;
}

class CoreServiceErrorTextTest : public CoreServiceTest, public ::testing::WithParamInterface<ErrorTextRow> {};

TEST_P(CoreServiceErrorTextTest, AuthFailedCarriesItInItsErrorMessage) {
  start();
  Window& window = open_window();
  init(window);
  engine().error_text = GetParam().engine_text;
  window.send(req::Auth{"alice"});
  ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
  // The engine's text comes first in an ErrorMessage, followed by AuthFailed with the user name.
  // Reading both in this order also shows that an overlong text does not cost the window its
  // second frame.
  complete_with_text(1, R"({"ok":false})");
  auto error = next_response(window);
  auto failed = next_response(window);
  ASSERT_TRUE(error && failed);
  EXPECT_EQ(*error, (CoreResponseMessage{res::ErrorMessage{1, GetParam().sent_text}}));
  EXPECT_EQ(*failed, CoreResponseMessage{res::AuthFailed{"alice"}});
}

TEST_P(CoreServiceErrorTextTest, AccountPageFailureCarriesIt) {
  start();
  Window& window = open_window();
  init(window);
  engine().error_text = GetParam().engine_text;
  window.send(req::ResetPasswdSend{"bob"});
  ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
  // Here one frame carries everything: the engine's text sits inside the failed answer itself, cut
  // by the same rule.
  complete_with_status(1, false);
  auto failed = next_response(window);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, CoreResponseMessage{res::ResetPasswdSendFailed{GetParam().sent_text}});
}

INSTANTIATE_TEST_SUITE_P(Texts, CoreServiceErrorTextTest, ::testing::ValuesIn(error_text_rows()),
                         [](const auto& row_info) { return row_info.param.name; });

// A reply whose own text cannot travel is answered with the request's failure.
TEST_F(CoreServiceTest, ReplyTooLongForAFrameIsAnsweredWithTheFailedKind) {
  struct Row {
    CoreRequestMessage request;
    const char* function;
    CoreResponseMessage answer;
  };
  // At 300 bytes the text is past the 255 that fit. Unlike an error text it is not cut, since a
  // shortened authentication would be of no use to the window; the request counts as failed.
  const std::string long_text(300, 'x');
  const std::vector<Row> rows = {
      {req::Auth{"alice"}, "get_authentication", res::AuthFailed{"alice"}},
      {req::CheckSecret{"alice", "s", "k"}, "check_secret", res::CheckSecretFailed{"alice"}},
  };
  start();
  Window& window = open_window();
  init(window);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.function);
    const std::size_t before = calls().size();
    window.send(row.request);
    // Waiting for the function by name matters for CheckSecret, which makes a set_device_key
    // first: completing that one instead would fail in take_call().
    ASSERT_TRUE(pump_until([&] { return calls().size() > before && calls().back().function == row.function; }));
    complete_with_text(last_call_index(), R"({"ok":true,"authentication":")" + long_text + R"("})");
    auto answer = next_response(window);
    ASSERT_TRUE(answer);
    // Only the kind of the answer is compared, not its contents.
    EXPECT_EQ(answer->index(), row.answer.index()) << debug_string(*answer);
  }
}

// ---- refusals: answered at once, context released -------------------------------------------------

struct RefusalRow {
  // Two reasons for a refusal. Either a text holds a NUL, and then the engine must not be called
  // at all, or the engine's function returns false, and then the calls up to and including that
  // one are expected.
  std::string name;
  CoreRequestMessage request;
  bool engine_refuses = false;  // the engine's function says no
  std::vector<std::string> expected_calls;
  CoreResponseMessage answer;
  friend void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }
};

// The place of the NUL varies over the fields, so that the check is seen to cover passwords, codes
// and comments as well as names. When the engine refuses CheckSecret, set_device_key has already
// gone through, so both calls are listed; a NUL in the device key stops both.
const std::vector<RefusalRow>& refusal_rows() {
  static const std::vector<RefusalRow> rows = {
      {"AuthNul", req::Auth{nul_text("al", "ice")}, false, {}, res::AuthFailed{nul_text("al", "ice")}},
      {"LoginNulInPassword", req::Login{"alice", nul_text("p", "w")}, false, {}, res::LoginFailed{"alice"}},
      {"SignupSendCodeNul", req::SignupSendCode{"grp", nul_text("1", "38")}, false, {}, res::SignupCodeSendFailed{}},
      {"SignupCodeCheckNul", req::SignupCodeCheck{"grp", "138", nul_text("", "4711")}, false, {},
       res::SignupCodeCheckFailed{}},
      {"SignupNulInComment", req::Signup{"grp", "138", "pw", "Ann", nul_text("h", "i")}, false, {},
       res::SignupFailed{}},
      {"ResetPasswdSendNul", req::ResetPasswdSend{nul_text("b", "ob")}, false, {}, res::ResetPasswdSendFailed{}},
      {"ResetPasswdCheckNul", req::ResetPasswdCheck{"bob", nul_text("47", "11")}, false, {},
       res::ResetPasswdCheckFailed{}},
      {"NewPasswdSetNul", req::NewPasswdSet{"bob", nul_text("ne", "w")}, false, {}, res::NewPasswordSetFailed{}},
      {"CheckSecretNulInDeviceKey", req::CheckSecret{"bob", "s", nul_text("d", "k")}, false, {},
       res::CheckSecretFailed{"bob"}},
      {"AuthRefused", req::Auth{"alice"}, true, {"get_authentication"}, res::AuthFailed{"alice"}},
      {"LoginRefused", req::Login{"alice", "pw"}, true, {"login"}, res::LoginFailed{"alice"}},
      {"ConnectRefused", req::Connect{}, true, {"connect"}, res::ConnectFailed{}},
      {"DisconnectRefused", req::Disconnect{}, true, {"disconnect"}, res::DisconnectResult{false}},
      {"SignupSendCodeRefused", req::SignupSendCode{"grp", "138"}, true, {"send_signup_code"},
       res::SignupCodeSendFailed{}},
      {"SignupCodeCheckRefused", req::SignupCodeCheck{"grp", "138", "1"}, true, {"check_signup_code"},
       res::SignupCodeCheckFailed{}},
      {"SignupRefused", req::Signup{"grp", "138", "pw", "Ann", "hi"}, true, {"signup"}, res::SignupFailed{}},
      {"ResetPasswdSendRefused", req::ResetPasswdSend{"bob"}, true, {"send_reset_password_code"},
       res::ResetPasswdSendFailed{}},
      {"ResetPasswdCheckRefused", req::ResetPasswdCheck{"bob", "1"}, true, {"check_reset_password_code"},
       res::ResetPasswdCheckFailed{}},
      {"NewPasswdSetRefused", req::NewPasswdSet{"bob", "new"}, true, {"set_new_password"},
       res::NewPasswordSetFailed{}},
      {"CheckSecretRefused", req::CheckSecret{"bob", "s", "dk"}, true, {"set_device_key", "check_secret"},
       res::CheckSecretFailed{"bob"}},
  };
  return rows;
}

class CoreServiceRefusalTest : public CoreServiceTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(CoreServiceRefusalTest, IsAnsweredAtOnceWithTheFailedKind) {
  const RefusalRow& row = GetParam();
  start();
  Window& window = open_window();
  init(window);
  // The engine's text would be added to a failure that came through a callback; a refusal is
  // answered as it stands.
  engine().error_text = "engine text";
  // Set after init(), whose own create_sdk record() would not refuse in any case since it has no
  // completion.
  engine().refuse_requests = row.engine_refuses;
  window.send(row.request);
  auto answer = next_response(window);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, row.answer);
  std::vector<std::string> made = function_names();
  made.erase(made.begin());  // create_sdk
  EXPECT_EQ(made, row.expected_calls);
  // A refusal must give one answer. A second could come if the released context were also reported
  // through the queue.
  pump(3);
  EXPECT_TRUE(window.received.empty());
  // The released context is the leak check's to see at exit.
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreServiceRefusalTest, ::testing::ValuesIn(refusal_rows()),
                         [](const auto& row_info) { return row_info.param.name; });

TEST_F(CoreServiceTest, InitRefusalsAreAnsweredWithInitFailed) {
  struct Row {
    const char* name;
    req::Init init;
    bool create_fails;
    std::vector<std::string> expected_calls;
  };
  const std::vector<Row> rows = {
      {"NulInUuid", {"linux", "desk", nul_text("uu", "id"), "1.0", true}, false, {}},
      {"NulInPlatform", {nul_text("lin", "ux"), "desk", "uuid", "1.0", true}, false, {}},
      {"NullHandle", {"linux", "desk", "uuid", "1.0", true}, true, {"create_sdk"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets a service of its own, and the recorded calls start from nothing so that
    // expected_calls can be compared as a whole list.
    engine().reset();
    start();
    Window& window = open_window();
    engine().create_fails = row.create_fails;
    window.send(row.init);
    auto answer = next_response(window);
    ASSERT_TRUE(answer);
    const auto* failed = std::get_if<res::InitFailed>(&*answer);
    ASSERT_NE(failed, nullptr) << debug_string(*answer);
    EXPECT_FALSE(failed->text.empty());
    EXPECT_LE(failed->text.size(), 255u);
    // A NUL in one of the texts is found before the engine is asked, so those rows have no
    // create_sdk; a null handle comes from the call itself, so that row has one.
    EXPECT_EQ(function_names(), row.expected_calls);
    EXPECT_FALSE(service_->holds_sdk());
    // Nothing to ask afterwards: requests are dropped as before any Init.
    window.send(req::Auth{"alice"});
    window.send(req::Init{"linux", "desk", "uuid", "1.0", true});
    // Both frames are only sent so far. Nothing handles them until next_response() runs the loop
    // on this same thread, so the new value is in force when the Init is reached.
    engine().create_fails = false;
    auto next = next_response(window);
    ASSERT_TRUE(next);
    // The Auth was sent before this Init. Had it been answered, its frame would be read here
    // instead.
    EXPECT_EQ(*next, CoreResponseMessage{res::InitOk{"desk"}});
    EXPECT_EQ(function_names().back(), "create_sdk");
    EXPECT_EQ(count_calls("get_authentication"), 0u);
    windows_.clear();
    service_.reset();
  }
}

TEST_F(CoreServiceTest, NullHandleIsNeverPassedToTheEngine) {
  start();
  Window& window = open_window();
  init(window);
  // The second Init first destroys the running instance and then gets null for the new one. From
  // there on the daemon holds nothing, and neither the window's close nor the service's end may
  // pass that null to the engine.
  engine().create_fails = true;
  window.send(req::Init{"linux", "desk", "uuid", "1.0", true});
  auto answer = next_response(window);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<res::InitFailed>(*answer)) << debug_string(*answer);
  window.close();
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 0; }));
  service_.reset();
  for (const auto& call : calls()) {
    if (call.function != "create_sdk") {
      EXPECT_NE(call.handle, nullptr) << call.function;
    }
  }
  // There is no destroy_sdk after the second create_sdk: a creation that failed leaves nothing to
  // destroy.
  EXPECT_EQ(function_names(), (std::vector<std::string>{"create_sdk", "destroy_sdk", "create_sdk"}));
}

TEST_F(CoreServiceTest, DeviceKeyWithNulIsNotPassedOn) {
  start();
  Window& window = open_window();
  init(window);
  window.send(req::SetDeviceKey{nul_text("d", "k")});
  // SetDeviceKey has no answer of its own, so the log line is the only sign that the request has
  // been handled.
  ASSERT_TRUE(pump_until([&] { return logged("device key refused"); }));
  EXPECT_EQ(function_names(), std::vector<std::string>{"create_sdk"});
  EXPECT_TRUE(window.received.empty());
}

// ---- the saved user record -------------------------------------------------------------------

std::string device_config(bool with_secret) {
  // A login reply as the engine gives it, with or without the secret the saved record needs. Its
  // "username" differs from the name the cases log in with, so that the record can be seen to keep
  // the window's name, alice, and not this one.
  std::string json = R"({"autologin":false,"department":"dept-value","ipinfo":{"Country":"CN","IP":"192.0.2.1",)"
                     R"("ISP":"CTN","Province":"BJ","Region":"R"},"name":"Alice A","ok":true,)"
                     R"("pubkey":"PUBKEY-VALUE",)";
  if (with_secret) json += R"("secret":"SECRET-VALUE",)";
  json += R"("username":"record-name"})";
  return json;
}

TEST_F(CoreServiceTest, LoginOkWhoseReplyLacksTheSecretSavesNothing) {
  start();
  Window& window = open_window();
  init(window);
  window.send(req::Login{"alice", "pw"});
  ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
  // The login itself succeeded, so the window still gets LoginOk; only the saving is given up.
  complete_with_text(1, device_config(false));
  auto answer = next_response(window);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, CoreResponseMessage{res::LoginOk{"alice"}});
  const auto lines = lines_with("Failed to parse config response for user <alice>: ");
  ASSERT_EQ(lines.size(), 1u);
  // The line may say why the reply could not be read but must not quote it, since the reply holds
  // personal data and keys.
  for (const char* value : {"dept-value", "PUBKEY-VALUE", "record-name", "Alice A", "192.0.2.1"}) {
    EXPECT_EQ(lines[0].find(value), std::string::npos) << lines[0];
  }
  EXPECT_FALSE(fs::exists(settings_.userinfo.record_path()));
}

TEST_F(CoreServiceTest, LoginOkSavesTheRecordOwnedByTheWindowsUser) {
  struct Row {
    const char* name;
    uid_t window_uid;
    bool window_leaves_first;  // its instance goes with it, and the reply with the instance
  };
  const std::vector<Row> rows = {
      {"Root", 0, false},
      {"DesktopUser", 1234, false},
      {"WindowGoneBeforeTheReply", 1234, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine().reset();
    std::error_code ignored;
    // The record of the row before would otherwise satisfy the checks of this one, or break the
    // one that expects no record.
    fs::remove_all(settings_.userinfo.directory, ignored);
    start();
    Window& window = adopt(window_as(row.window_uid, socket_path_));
    init(window);
    window.send(req::Login{"alice", "pw"});
    ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
    if (row.window_leaves_first) {
      // Waiting for the client count makes sure the daemon has handled the close before the reply
      // comes. The reply is then queued for an instance that no longer exists, and has to be
      // dropped without a record being written.
      window.close();
      ASSERT_TRUE(pump_until([&] { return service_->client_count() == 0; }));
    }
    complete_with_text(1, device_config(true));
    if (row.window_leaves_first) {
      ASSERT_TRUE(pump_until([&] { return service_->queued_xmessages() == 0; }));
      pump(2);
      EXPECT_FALSE(fs::exists(settings_.userinfo.record_path()));
      windows_.clear();
      service_.reset();
      continue;
    }
    auto answer = next_response(window);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, CoreResponseMessage{res::LoginOk{"alice"}});
    struct stat st {};
    ASSERT_EQ(::stat(settings_.userinfo.record_path().c_str(), &st), 0);
    // The record holds a secret, so its file must be readable and writable by its owner and closed
    // to everyone else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto record = userinfo::get_user_info(settings_.userinfo);
    ASSERT_TRUE(record.has_value());
    // The name is the one the window logged in with, alice; secret and key come from the engine's
    // reply.
    EXPECT_EQ(*record, (userinfo::UserInfo{"alice", "SECRET-VALUE", "PUBKEY-VALUE"}));
    // The owner comes from the credentials of the window's connection, not from the daemon, which
    // runs as root here. GetUserInfo later compares the asker with this owner.
    EXPECT_EQ(userinfo::get_user_info_owner(settings_.userinfo), row.window_uid);
    EXPECT_FALSE(logged("save user info"));
    windows_.clear();
    service_.reset();
  }
}

TEST_F(CoreServiceTest, GetUserInfoWithoutARecordIsLoggedAndNotAnswered) {
  start();
  Window& window = open_window();
  // No Init comes before it: the saved record is read from disk and needs no engine instance.
  window.send(req::GetUserInfo{});
  ASSERT_TRUE(pump_until([&] { return logged("get user info err:"); }));
  pump(3);
  EXPECT_TRUE(window.received.empty());
  EXPECT_EQ(service_->queued_xmessages(), 0u);
}

TEST_F(CoreServiceTest, GetUserInfoResultComesAfterResultsAlreadyQueued) {
  // The record belongs to uid 0, as does the window opened below, so the request is granted.
  ASSERT_TRUE(userinfo::save_user_info("alice", "SECRET-VALUE", "PUBKEY-VALUE", 0, settings_.userinfo));
  start();
  Window& window = open_window();
  init(window);
  window.send(req::ResetPasswdSend{"bob"});
  window.send(req::SignupSendCode{"grp", "138"});
  ASSERT_TRUE(pump_until([&] { return calls().size() == 3; }));
  complete_with_status(1, true);
  complete_with_status(2, true);
  // Both results are in the queue and no pass has run since. A GetUserInfo answered on the spot
  // would overtake them; its result has to line up behind them instead.
  ASSERT_EQ(service_->queued_xmessages(), 2u);
  window.send(req::GetUserInfo{});
  std::vector<CoreResponseMessage> got;
  for (int i = 0; i < 3; ++i) {
    auto answer = next_response(window);
    ASSERT_TRUE(answer);
    got.push_back(*answer);
  }
  EXPECT_EQ(got, (std::vector<CoreResponseMessage>{res::ResetPasswdSendOk{}, res::SignupCodeSendOk{},
                                                   res::GetUserInfoResult{"alice", "SECRET-VALUE", "PUBKEY-VALUE"}}));
  for (const auto& record : capture_->sink().records()) {
    EXPECT_EQ(record.message.find("SECRET-VALUE"), std::string::npos) << record.message;
  }
}

TEST_F(CoreServiceTest, GetUserInfoIsGivenOnlyToTheRecordsOwnerOrRoot) {
  struct Row {
    const char* name;
    uid_t record_owner;
    uid_t requester;
    bool answered;
  };
  const std::vector<Row> rows = {
      {"OwnerAsks", 1234, 1234, true},
      {"RootAsksForAUsersRecord", 1234, 0, true},
      {"AnotherUserAsks", 1234, 65534, false},
      {"UserAsksForRootsRecord", 0, 1234, false},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Written anew for every row with the row's owner while the service is running, so the owner
    // is checked at the time of the request.
    ASSERT_TRUE(userinfo::save_user_info("alice", "SECRET-VALUE", "PUBKEY-VALUE", row.record_owner,
                                         settings_.userinfo));
    Window& window = adopt(window_as(row.requester, socket_path_));
    window.send(req::GetUserInfo{});
    if (row.answered) {
      auto answer = next_response(window);
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, (CoreResponseMessage{res::GetUserInfoResult{"alice", "SECRET-VALUE", "PUBKEY-VALUE"}}));
    } else {
      // Taken after sending but before any pass, so the request has not been handled yet. The
      // lines of earlier rows are in the count already, and only a new one ends the wait.
      const std::size_t before = count_logged("user info not given");
      ASSERT_TRUE(pump_until([&] { return count_logged("user info not given") > before; }));
      pump(3);
      EXPECT_TRUE(window.received.empty());
      EXPECT_EQ(service_->queued_xmessages(), 0u);
    }
  }
}

TEST_F(CoreServiceTest, GetUserInfoResultTooLongForAFrameIsNotSent) {
  // The secret is longer than the 255 bytes a text may have. Cutting it would give the window a
  // wrong secret, so nothing is sent; the log line is the sign that the request was handled.
  ASSERT_TRUE(userinfo::save_user_info("alice", std::string(300, 's'), "PUBKEY-VALUE", 0, settings_.userinfo));
  start();
  Window& window = open_window();
  window.send(req::GetUserInfo{});
  ASSERT_TRUE(pump_until([&] { return logged("does not fit"); }));
  pump(3);
  EXPECT_TRUE(window.received.empty());
  EXPECT_EQ(window.undecodable, 0u);
  // The window is still served.
  init(window);
}

// ---- frames ---------------------------------------------------------------------------------------

std::vector<std::uint8_t> encode(const CoreRequestMessage& message) {
  // Gives the bytes of one frame, for cases that join, split or damage frames before sending. A
  // message that cannot be encoded gives an empty vector.
  std::vector<std::uint8_t> bytes(ip::kBufferSize);
  auto length = message.fill_buffer(bytes);
  bytes.resize(length ? *length : 0);
  return bytes;
}

// Responses normally travel the other way; this overload exists so that one can be sent to the
// daemon as a frame of the wrong type.
std::vector<std::uint8_t> encode(const CoreResponseMessage& message) {
  std::vector<std::uint8_t> bytes(ip::kBufferSize);
  auto length = message.fill_buffer(bytes);
  bytes.resize(length ? *length : 0);
  return bytes;
}

// Bytes for the daemon to refuse, and the name of the error its log line must show.
struct ConvertRow {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string error;
  friend void PrintTo(const ConvertRow& row, std::ostream* os) { *os << row.name; }
};

const std::vector<ConvertRow>& convert_rows() {
  static const std::vector<ConvertRow> rows = [] {
    std::vector<ConvertRow> r;
    // Only the announced length is wrong. The fourth byte is taken from a properly encoded Auth,
    // so the size must be what the frame is refused for.
    r.push_back({"HeaderAnnouncingMoreThanABuffer", {0xAA, 0xFF, 0xFF, encode(req::Auth{"a"})[3]}, "SizeError"});
    auto wrong_magic = encode(req::Init{"linux", "desk", "uuid", "1.0", true});
    wrong_magic[0] = 0x55;
    r.push_back({"WrongMagic", wrong_magic, "IDError"});
    r.push_back({"ResponseFrame", encode(CoreResponseMessage{res::InitOk{"x"}}), "TypeError"});
    r.push_back({"UnknownAction", {0xAA, 0x00, 0x00, 0xFE, 0x00}, "ActionError"});
    // Starts as a valid Auth and is then cut to five bytes with its length bytes set to zero, so
    // that the header passes and the text the action needs is not there.
    auto short_area = encode(req::Auth{"a"});
    short_area.resize(5);
    short_area[1] = 0;
    short_area[2] = 0;
    r.push_back({"ShortParameterArea", short_area, "ParamError"});
    return r;
  }();
  return rows;
}

class CoreServiceConvertTest : public CoreServiceTest, public ::testing::WithParamInterface<ConvertRow> {};

TEST_P(CoreServiceConvertTest, RefusedFrameIsLoggedNotAnsweredAndTheConnectionStays) {
  start();
  Window& window = open_window();
  window.send_bytes(GetParam().bytes);
  ASSERT_TRUE(pump_until([&] { return logged("convert error: " + GetParam().error); }))
      << "lines: " << ::testing::PrintToString(lines_with("convert error"));
  // Refused bytes must not be answered and must not end the connection. The Init that follows also
  // shows that nothing of them is left over to spoil the next frame.
  pump(3);
  EXPECT_TRUE(window.received.empty());
  EXPECT_EQ(service_->client_count(), 1u);
  init(window);
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreServiceConvertTest, ::testing::ValuesIn(convert_rows()),
                         [](const auto& row_info) { return row_info.param.name; });

TEST_F(CoreServiceTest, EveryFrameOfOneWriteIsAnswered) {
  start();
  Window& window = open_window();
  auto bytes = encode(req::Init{"linux", "desk", "uuid", "1.0", true});
  const auto refused = encode(req::Auth{nul_text("a", "")});
  // Two frames in a single write usually arrive in a single read. If the daemon took only the
  // first, the second would lie in its buffer with no new data to wake the loop.
  bytes.insert(bytes.end(), refused.begin(), refused.end());
  window.send_bytes(bytes);
  auto first = next_response(window);
  auto second = next_response(window);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, CoreResponseMessage{res::InitOk{"desk"}});
  EXPECT_EQ(*second, CoreResponseMessage{res::AuthFailed{nul_text("a", "")}});
}

TEST_F(CoreServiceTest, AFrameSplitOverWritesIsJoined) {
  start();
  Window& window = open_window();
  const auto frame = encode(req::Init{"linux", "desk", "uuid", "1.0", true});
  // The first five splits cut inside or right after the start of the frame, the others in the
  // middle and before the last byte. Each round sends a whole Init over the same window and so
  // replaces the instance of the round before.
  for (std::size_t split : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                            frame.size() / 2, frame.size() - 1}) {
    SCOPED_TRACE(split);
    // The second part may be sent only once the first has been read; otherwise the kernel would
    // hand both over together and no split would be tested. The count of "start read" lines shows
    // that the read took place.
    const std::size_t reads = count_logged("start read");
    window.send_bytes(std::span(frame).first(split));
    ASSERT_TRUE(pump_until([&] { return count_logged("start read") > reads; }));
    pump(3);
    EXPECT_TRUE(window.received.empty());
    EXPECT_FALSE(logged("convert error"));
    window.send_bytes(std::span(frame).subspan(split));
    auto answer = next_response(window);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, CoreResponseMessage{res::InitOk{"desk"}});
  }
}

// A request a window repeats and the answer each repetition must get.
struct FloodRow {
  std::string name;
  CoreRequestMessage request;
  CoreResponseMessage answer;
  friend void PrintTo(const FloodRow& row, std::ostream* os) { *os << row.name; }
};

class CoreServiceFloodTest : public CoreServiceTest, public ::testing::WithParamInterface<FloodRow> {};

// The window writes its burst and reads the answers afterwards, as a window busy drawing does.
TEST_P(CoreServiceFloodTest, IsAllAnsweredWhileAnotherWindowIsServed) {
  constexpr std::size_t kFrames = 1000;
  constexpr std::size_t kWrites = 4;
  start();
  Window& flooder = open_window();
  Window& other = open_window();
  // In the row that floods with Inits the first of them makes the instance; in the other an
  // instance has to be there first, as refusals go unanswered without one.
  if (!std::holds_alternative<req::Init>(GetParam().request)) init(flooder);
  std::vector<std::uint8_t> chunk;
  // 1000 frames over 4 writes makes 250 frames in each chunk.
  for (std::size_t i = 0; i < kFrames / kWrites; ++i) {
    const auto frame = encode(GetParam().request);
    chunk.insert(chunk.end(), frame.begin(), frame.end());
  }
  // All four chunks are sent before any pass runs, so the daemon meets the whole burst at once and
  // the socket has to hold it.
  for (std::size_t i = 0; i < kWrites; ++i) flooder.send_bytes(chunk);
  other.send(req::Auth{nul_text("other", "")});
  EXPECT_TRUE(pump_until([&] { return !other.received.empty(); }));
  // Every frame must be answered, although the daemon may produce answers faster than the window
  // takes them.
  EXPECT_TRUE(pump_until([&] { return flooder.received.size() >= kFrames; }))
      << flooder.received.size() << " of " << kFrames << " answered; first send failure: "
      << ::testing::PrintToString(lines_with("rror to send back").empty() ? lines_with("send error")
                                                                           : lines_with("rror to send back"))
             .substr(0, 200);
  EXPECT_EQ(service_->client_count(), 2u);
  for (const auto& answer : flooder.received) EXPECT_EQ(answer, GetParam().answer);
  if (!other.received.empty()) {
    EXPECT_EQ(other.received.front(), CoreResponseMessage{res::AuthFailed{nul_text("other", "")}});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CoreServiceFloodTest,
    ::testing::Values(FloodRow{"Inits", req::Init{"linux", "desk", "uuid", "1.0", true}, res::InitOk{"desk"}},
                      FloodRow{"RefusedAuths", req::Auth{nul_text("a", "")}, res::AuthFailed{nul_text("a", "")}}),
    [](const auto& row_info) { return row_info.param.name; });

// ---- connections closing ---------------------------------------------------------------------------

enum class Closer { Owner, Other, FormerOwner, BeforeAnyInit };
// ShutdownWrite leaves the window able to read, yet the daemon sees the end of input and must
// treat it as a close. CloseWithUnreadData makes the daemon's read fail with an error instead of
// reporting that end.
enum class How { Close, ShutdownWrite, CloseWithUnreadData };

// Who closes, in which way, and whether that must end the session. Only the window whose Init made
// the instance now running may cause a teardown.
struct CloseRow {
  std::string name;
  Closer closer;
  How how;
  bool teardown;
  friend void PrintTo(const CloseRow& row, std::ostream* os) { *os << row.name; }
};

class CoreServiceCloseTest : public CoreServiceTest, public ::testing::WithParamInterface<CloseRow> {};

TEST_P(CoreServiceCloseTest, OnlyTheInstancesWindowEndsTheSession) {
  const CloseRow& row = GetParam();
  start();
  Window& owner = open_window();
  Window& other = open_window();
  if (row.closer != Closer::BeforeAnyInit) init(owner);
  // A later Init from the other window makes it the owner of the instance now running.
  if (row.closer == Closer::FormerOwner) init(other, "other");
  // The names follow the order of opening, not the present ownership: for FormerOwner the closing
  // window is `owner`, whose instance was replaced by the Init of `other` just above.
  Window& closing = row.closer == Closer::Owner ? owner : row.closer == Closer::FormerOwner ? owner : other;
  if (row.how == How::CloseWithUnreadData) {
    // An answer left unread makes the daemon's next read fail rather than end.
    closing.send(req::Auth{nul_text("x", "")});
    // Reading is switched off in this wait so that the answer stays in the kernel's buffer;
    // FIONREAD tells how many bytes lie there without taking them.
    ASSERT_TRUE(pump_until([&] {
      int pending = 0;
      return ::ioctl(closing.fd(), FIONREAD, &pending) == 0 && pending > 0;
    }, false));
    closing.received.clear();
  }
  const std::size_t calls_before = calls().size();
  switch (row.how) {
    case How::Close:
    case How::CloseWithUnreadData:
      closing.close();
      break;
    case How::ShutdownWrite:
      ASSERT_EQ(::shutdown(closing.fd(), SHUT_WR), 0);
      break;
  }
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 1; }));
  if (row.teardown) {
    EXPECT_TRUE(route_logged("Clear"));
    EXPECT_FALSE(service_->holds_sdk());
    const auto made = calls();
    ASSERT_EQ(made.size(), calls_before + 1);
    EXPECT_EQ(made.back().function, "destroy_sdk");
    // The last call before the close was the create_sdk of Init, since the probe with a NUL does
    // not reach the engine. The handle destroyed must be the one that call made.
    EXPECT_EQ(made.back().handle, made[calls_before - 1].handle);
    return;
  }
  EXPECT_EQ(calls().size(), calls_before);
  EXPECT_EQ(service_->holds_sdk(), row.closer != Closer::BeforeAnyInit);
  // The survivor is still served, and the route queue shows no Clear before its own.
  Window& survivor = row.closer == Closer::Owner || row.closer == Closer::FormerOwner ? other : owner;
  if (row.closer == Closer::BeforeAnyInit) init(survivor);
  // The route task works through its queue in order. One Clear in total after this Disconnect
  // therefore shows that the other window's close posted none.
  survivor.send(req::Disconnect{});
  EXPECT_TRUE(route_logged("Clear"));
  pump(3);
  EXPECT_EQ(count_logged("route operation: Clear"), 1u);
  // The one destroy_sdk in the former owner's case comes from the second Init, which replaced the
  // first instance, and not from the close.
  EXPECT_EQ(count_calls("destroy_sdk"), row.closer == Closer::FormerOwner ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CoreServiceCloseTest,
    ::testing::Values(CloseRow{"OwnerCloses", Closer::Owner, How::Close, true},
                      CloseRow{"OwnerShutsItsWritingSide", Closer::Owner, How::ShutdownWrite, true},
                      CloseRow{"OwnerClosesWithAnswersUnread", Closer::Owner, How::CloseWithUnreadData, true},
                      CloseRow{"OtherCloses", Closer::Other, How::Close, false},
                      CloseRow{"OtherClosesWithAnswersUnread", Closer::Other, How::CloseWithUnreadData, false},
                      CloseRow{"FormerOwnerCloses", Closer::FormerOwner, How::Close, false},
                      CloseRow{"CloseBeforeAnyInit", Closer::BeforeAnyInit, How::Close, false}),
    [](const auto& row_info) { return row_info.param.name; });

TEST_F(CoreServiceTest, ResultForAWindowThatHasGoneIsDroppedSilently) {
  start();
  Window& asker = open_window();
  Window& other = open_window();
  init(asker);
  asker.send(req::Auth{"alice"});
  ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
  asker.close();
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 1; }));
  // Its instance went with it; the engine may still answer through the destroyed handle.
  EXPECT_FALSE(service_->holds_sdk());
  // The close's Clear ends with its line about the resolver file this case never made: it must
  // be in before the late result's lines are looked at.
  ASSERT_TRUE(pump_until([&] { return logged("read resolv.conf:"); }));
  // The position from which lines belong to the late result. Lines of the close itself were waited
  // for above, so an error found from here on comes from handling the result.
  const auto lines_before = capture_->sink().records().size();
  complete_with_text(1, R"({"ok":true,"authentication":"tok"})");
  // An empty queue shows that the result has been taken out and looked at, not merely that it has
  // not arrived yet.
  ASSERT_TRUE(pump_until([&] { return service_->queued_xmessages() == 0; }));
  pump(3);
  EXPECT_TRUE(other.received.empty());
  const auto records = capture_->sink().records();
  for (std::size_t i = lines_before; i < records.size(); ++i) {
    EXPECT_NE(records[i].level, spdlog::level::err) << records[i].message;
  }
}

// A write that fails is the connection's end: for the window whose Init made the instance it
// ends the session as its close would, so the routes never point into a tunnel nobody owns.
TEST_F(CoreServiceTest, AFailedWriteCountsAsTheWindowsClose) {
  for (const bool owner_fails : {true, false}) {
    SCOPED_TRACE(owner_fails ? "the owner's write fails" : "another window's write fails");
    engine().reset();
    start();
    Window& owner = open_window();
    Window& other = open_window();
    init(owner);
    // The window will take nothing more: the daemon's write fails with EPIPE, which without
    // MSG_NOSIGNAL would end this process. The owner's is the engine's answer; the other
    // window's is the refusal of its request, which is not the owner's to make.
    if (owner_fails) {
      owner.send(req::Auth{"alice"});
      ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
      // With the reading side shut, a write by the daemon fails at once, while the window's own
      // writing side stays open. The daemon therefore learns of it through its write and not by
      // reading the end of input.
      ASSERT_EQ(::shutdown(owner.fd(), SHUT_RD), 0);
      complete_with_text(1, R"({"ok":true,"authentication":"tok"})");
    } else {
      // Here the reading side is shut before the request goes out, because the refusal follows at
      // once and must already fail to be delivered.
      ASSERT_EQ(::shutdown(other.fd(), SHUT_RD), 0);
      other.send(req::Auth{"alice"});
    }
    ASSERT_TRUE(pump_until([&] { return service_->client_count() == 1; }));
    EXPECT_TRUE(logged("response send error: "));
    if (owner_fails) {
      EXPECT_TRUE(route_logged("Clear"));
      EXPECT_FALSE(service_->holds_sdk());
      EXPECT_EQ(count_calls("destroy_sdk"), 1u);
    } else {
      EXPECT_TRUE(service_->holds_sdk());
      owner.send(req::Disconnect{});
      EXPECT_TRUE(route_logged("Clear"));
      pump(3);
      EXPECT_EQ(count_logged("route operation: Clear"), 1u);
      EXPECT_EQ(count_calls("destroy_sdk"), 0u);
    }
    complete_outstanding();
    windows_.clear();
    service_.reset();
    // Starts an empty capture for the second round, whose check counts exactly one Clear and would
    // otherwise include the first round's.
    capture_.emplace();
  }
}

// ---- Init while a tunnel is up ------------------------------------------------------------------

enum class Tunnel { Pending, Connected, Disconnected, Failed };

// The state of the tunnel when a new Init arrives, and who sends it. `clears` says whether the
// Init itself causes a Clear: after a Disconnect the routes have been taken back already, and
// after a failed connect none were set.
struct TunnelInitRow {
  std::string name;
  Tunnel tunnel;
  bool from_owner;
  bool refused;
  bool clears;  // the old session's routes and DNS are taken back first
  friend void PrintTo(const TunnelInitRow& row, std::ostream* os) { *os << row.name; }
};

class CoreServiceTunnelInitTest : public CoreServiceTest, public ::testing::WithParamInterface<TunnelInitRow> {};

TEST_P(CoreServiceTunnelInitTest, OnlyItsOwnerReplacesTheInstance) {
  const TunnelInitRow& row = GetParam();
  start();
  Window& owner = open_window();
  Window& other = open_window();
  init(owner);
  owner.send(req::Connect{});
  ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
  switch (row.tunnel) {
    case Tunnel::Pending:
      break;
    case Tunnel::Connected:
      complete_with_text(1, kConnectOkReply);
      ASSERT_EQ(next_response(owner), std::optional<CoreResponseMessage>(res::ConnectOk{}));
      break;
    case Tunnel::Disconnected:
      owner.send(req::Disconnect{});
      ASSERT_TRUE(route_logged("Clear"));
      break;
    case Tunnel::Failed:
      complete_with_text(1, R"({"ok":false})");
      ASSERT_EQ(next_response(owner), std::optional<CoreResponseMessage>(res::ConnectFailed{}));
      break;
  }
  // A tunnel counts as up from the moment the engine takes the connect, not only once it is
  // established. That is what protects a connect still under way from an Init of another window.
  EXPECT_EQ(service_->tunnel_up(), row.tunnel == Tunnel::Pending || row.tunnel == Tunnel::Connected);
  const std::size_t clears_before = count_logged("route operation: Clear");
  const std::size_t calls_before = calls().size();
  Window& asker = row.from_owner ? owner : other;
  asker.send(req::Init{"linux", "second", "uuid-2", "1.2.3", true});
  auto answer = next_response(asker);
  ASSERT_TRUE(answer.has_value());
  if (row.refused) {
    const auto* failed = std::get_if<res::InitFailed>(&*answer);
    ASSERT_NE(failed, nullptr) << debug_string(*answer);
    EXPECT_FALSE(failed->text.empty());
    // The explanation has to fit the 255 bytes a text in a frame may have.
    EXPECT_LE(failed->text.size(), 255u);
    EXPECT_EQ(calls().size(), calls_before) << "a refused Init must change nothing";
    EXPECT_TRUE(service_->holds_sdk());
    EXPECT_TRUE(service_->tunnel_up());
    // The owner's session goes on: its Disconnect reaches the instance its Init made.
    owner.send(req::Disconnect{});
    ASSERT_TRUE(pump_until([&] { return calls().size() == calls_before + 1; }));
    EXPECT_EQ(calls().back().function, "disconnect");
    // The handle must still be the one of the first create_sdk, which shows that the refused Init
    // did not quietly replace it.
    EXPECT_EQ(calls().back().handle, calls()[0].handle);
    EXPECT_TRUE(route_logged("Clear", clears_before + 1));
    return;
  }
  EXPECT_EQ(*answer, CoreResponseMessage{res::InitOk{"second"}});
  const auto names = function_names();
  // Only the calls made since the Init are compared. The old instance goes before the new one
  // comes, also when a tunnel was up on it.
  EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(calls_before), names.end()),
            (std::vector<std::string>{"destroy_sdk", "create_sdk"}));
  EXPECT_FALSE(service_->tunnel_up());
  if (row.clears) {
    EXPECT_TRUE(route_logged("Clear", clears_before + 1));
  } else {
    pump(3);
    EXPECT_EQ(count_logged("route operation: Clear"), clears_before);
  }
  // The asker owns the new instance: a keep-alive through it reaches the asker.
  const Call create = calls().back();
  // Sent through the context of the newest create_sdk, with status 0, since no tunnel runs on the
  // new instance.
  reinterpret_cast<VmKeepAliveCallback>(create.callback)(create.user_data, 1, 2, 0);
  auto keepalive = next_response(asker);
  ASSERT_TRUE(keepalive.has_value());
  EXPECT_EQ(*keepalive, (CoreResponseMessage{res::KeepAlive{2, 1, 0}}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CoreServiceTunnelInitTest,
    ::testing::Values(TunnelInitRow{"OtherWindowWhileTheConnectIsPending", Tunnel::Pending, false, true, false},
                      TunnelInitRow{"OtherWindowWhileConnected", Tunnel::Connected, false, true, false},
                      TunnelInitRow{"OwnerWhileTheConnectIsPending", Tunnel::Pending, true, false, true},
                      TunnelInitRow{"OwnerWhileConnected", Tunnel::Connected, true, false, true},
                      TunnelInitRow{"OtherWindowAfterDisconnect", Tunnel::Disconnected, false, false, false},
                      TunnelInitRow{"OtherWindowAfterTheConnectFailed", Tunnel::Failed, false, false, false}),
    [](const auto& row_info) { return row_info.param.name; });

// ---- requests of a window that does not own the instance ------------------------------------------

// The socket is open to every local user: a window other than the one whose Init made the
// instance may not log in on it, connect or disconnect it, or reach the account API through it.
struct StrangerRow {
  // A request and the failure its sender must get when the instance belongs to another window.
  // These are the same failures a refusal by the engine gives, without any text.
  std::string name;
  CoreRequestMessage request;
  std::optional<CoreResponseMessage> answer;  // none: the kind has no failed answer
  friend void PrintTo(const StrangerRow& row, std::ostream* os) { *os << row.name; }
};

class CoreServiceStrangerTest : public CoreServiceTest, public ::testing::WithParamInterface<StrangerRow> {};

TEST_P(CoreServiceStrangerTest, ChangesNothingAndGetsItsKindsFailure) {
  const StrangerRow& row = GetParam();
  for (const bool former_owner : {false, true}) {
    SCOPED_TRACE(former_owner ? "the window whose instance a later Init replaced" : "a window that never sent Init");
    engine().reset();
    // Both rounds compare counts of log lines, so each begins with an empty capture and with no
    // recorded calls.
    capture_.emplace();
    start();
    Window& owner = open_window();
    Window& stranger = open_window();
    // The stranger's own instance is replaced by the owner's Init, which is allowed because no
    // tunnel is up yet. Having owned an earlier instance must give it no rights over this one.
    if (former_owner) init(stranger, "replaced");
    init(owner);
    owner.send(req::Connect{});
    ASSERT_TRUE(pump_until([&] { return function_names().back() == "connect"; }));
    // The session is fully connected before the stranger tries, so that a Disconnect or Connect
    // that got through would have something to damage.
    complete_with_text(calls().size() - 1, kConnectOkReply);
    ASSERT_EQ(next_response(owner), std::optional<CoreResponseMessage>(res::ConnectOk{}));
    const std::size_t calls_before = calls().size();
    const std::size_t clears_before = count_logged("route operation: Clear");

    stranger.send(row.request);
    // Frames are handled in order: the probe's answer comes after whatever the request caused.
    stranger.send(req::Auth{nul_text("probe", "")});
    std::vector<CoreResponseMessage> expected;
    // SetDeviceKey has no failed answer, so for it the probe's answer must be the very first
    // frame.
    if (row.answer) expected.push_back(*row.answer);
    expected.push_back(res::AuthFailed{nul_text("probe", "")});
    for (const auto& frame : expected) {
      auto answer = next_response(stranger);
      ASSERT_TRUE(answer.has_value()) << "waiting for " << debug_string(frame);
      EXPECT_EQ(*answer, frame);
    }
    EXPECT_EQ(calls().size(), calls_before) << "a stranger's request reached the engine: " << function_names().back();
    EXPECT_TRUE(service_->holds_sdk());
    EXPECT_TRUE(service_->tunnel_up());
    EXPECT_EQ(count_logged("route operation: Clear"), clears_before);
    owner.collect();
    EXPECT_TRUE(owner.received.empty()) << debug_string(owner.received.front());
    // The owner still drives its instance.
    owner.send(req::Disconnect{});
    ASSERT_TRUE(pump_until([&] { return calls().size() == calls_before + 1; }));
    EXPECT_EQ(calls().back().function, "disconnect");
    complete_outstanding();
    windows_.clear();
    service_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CoreServiceStrangerTest,
    ::testing::Values(
        StrangerRow{.name = "Auth", .request = req::Auth{"mallory"}, .answer = res::AuthFailed{"mallory"}},
        StrangerRow{.name = "Login", .request = req::Login{"alice", "pw"}, .answer = res::LoginFailed{"alice"}},
        StrangerRow{.name = "Connect", .request = req::Connect{}, .answer = res::ConnectFailed{}},
        StrangerRow{.name = "Disconnect", .request = req::Disconnect{}, .answer = res::DisconnectResult{false}},
        StrangerRow{.name = "SignupSendCode", .request = req::SignupSendCode{"grp", "138"},
                    .answer = res::SignupCodeSendFailed{}},
        StrangerRow{.name = "SignupCodeCheck", .request = req::SignupCodeCheck{"grp", "138", "4711"},
                    .answer = res::SignupCodeCheckFailed{}},
        StrangerRow{.name = "Signup", .request = req::Signup{"grp", "138", "pw", "Ann", "hi"},
                    .answer = res::SignupFailed{}},
        StrangerRow{.name = "ResetPasswdSend", .request = req::ResetPasswdSend{"bob"},
                    .answer = res::ResetPasswdSendFailed{}},
        StrangerRow{.name = "ResetPasswdCheck", .request = req::ResetPasswdCheck{"bob", "4711"},
                    .answer = res::ResetPasswdCheckFailed{}},
        StrangerRow{.name = "NewPasswdSet", .request = req::NewPasswdSet{"bob", "new"},
                    .answer = res::NewPasswordSetFailed{}},
        StrangerRow{.name = "SetDeviceKey", .request = req::SetDeviceKey{"dk"}, .answer = std::nullopt},
        StrangerRow{.name = "CheckSecret", .request = req::CheckSecret{"bob", "s", "dk"},
                    .answer = res::CheckSecretFailed{"bob"}}),
    [](const auto& row_info) { return row_info.param.name; });

// ---- results of a destroyed instance ----------------------------------------------------------------

// The SDK keeps a destroyed handle usable, so whatever it was asked may still be answered after a
// window quit and another one made a new instance and connected.
enum class Late { ConnectOk, ConnectOkThatDoesNotRead, ConnectFailed, AuthOk, LoginOk };

// Which result of the destroyed instance arrives late. The connect results use the first window's
// connect, the other two its account request.
struct LateRow {
  std::string name;
  Late late;
  friend void PrintTo(const LateRow& row, std::ostream* os) { *os << row.name; }
};

class CoreServiceLateResultTest : public CoreServiceTest, public ::testing::WithParamInterface<LateRow> {};

TEST_P(CoreServiceLateResultTest, ChangesNothingOfTheSessionRunningNow) {
  const LateRow& row = GetParam();
  start();
  Window& first = open_window();
  Window& asker = open_window();  // stays, and tries an Init of its own at the end
  init(first);
  first.send(req::Connect{});
  ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
  const std::size_t first_connect = 1;
  // Index 0 is create_sdk, 1 the connect and 2 this request. Both 1 and 2 are left open when the
  // window closes, and the row picks the one to answer.
  first.send(row.late == Late::LoginOk ? CoreRequestMessage{req::Login{"alice", "pw"}}
                                       : CoreRequestMessage{req::Auth{"alice"}});
  ASSERT_TRUE(pump_until([&] { return calls().size() == 3; }));
  const std::size_t account_call = 2;
  first.close();
  ASSERT_TRUE(route_logged("Clear"));
  // The task logs a Clear as it starts it, and its end here is the line about the resolver file
  // this case never made: it must be in before the late result's lines are counted.
  ASSERT_TRUE(pump_until([&] { return logged("read resolv.conf:"); }));
  ASSERT_FALSE(service_->holds_sdk());

  Window& second = open_window();
  init(second, "second");
  second.send(req::Connect{});
  ASSERT_TRUE(pump_until([&] { return calls().back().function == "connect"; }));
  ASSERT_TRUE(service_->tunnel_up());
  // The second session is running by now, so a line from here on belongs to the late result.
  const auto lines_before = capture_->sink().records().size();

  switch (row.late) {
    case Late::ConnectOk:
      complete_with_text(first_connect, kConnectOkReply);
      break;
    case Late::ConnectOkThatDoesNotRead:
      // Were it looked at, reading it as a network configuration would fail with a line.
      complete_with_text(first_connect, R"({"ok":true})");
      break;
    case Late::ConnectFailed:
      complete_with_text(first_connect, R"({"ok":false})");
      break;
    case Late::AuthOk:
      complete_with_text(account_call, R"({"ok":true,"authentication":"tok"})");
      break;
    case Late::LoginOk:
      complete_with_text(account_call, device_config(true));
      break;
  }
  ASSERT_TRUE(pump_until([&] { return service_->queued_xmessages() == 0; }));
  pump(3);
  EXPECT_TRUE(second.received.empty()) << debug_string(second.received.front());
  EXPECT_TRUE(asker.received.empty()) << debug_string(asker.received.front());
  // Results carry the number of the instance they were asked of. The first window's Init made
  // number 1 and the second's made number 2, so the difference is enough to drop the result before
  // its contents are read.
  EXPECT_EQ(count_logged("result of SDK instance 1 dropped: the instance held is 2"), 1u);
  const auto records = capture_->sink().records();
  // Only the engine side's own line of the result: nothing of the loop looked at it.
  for (std::size_t i = lines_before; i < records.size(); ++i) {
    if (records[i].message.starts_with("got connect result: ")) continue;
    EXPECT_LT(records[i].level, spdlog::level::info) << records[i].message;
  }
  EXPECT_FALSE(logged("route operation: Configure"));
  EXPECT_FALSE(fs::exists(settings_.userinfo.record_path()));
  EXPECT_TRUE(service_->tunnel_up());
  // The second window's tunnel is still up, so nobody else may replace its instance.
  asker.send(req::Init{"linux", "third", "uuid-3", "1.2.3", true});
  auto refused = next_response(asker);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(std::get_if<res::InitFailed>(&*refused), nullptr) << debug_string(*refused);
  // And the end of the daemon still takes the routes and DNS back.
  const std::size_t clears = count_logged("route operation: Clear");
  // Had the late result marked the tunnel as down, this would leave the routes behind; one more
  // Clear shows that the second session was still known to be up.
  service_->shut_down();
  EXPECT_EQ(count_logged("route operation: Clear"), clears + 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreServiceLateResultTest,
                         ::testing::Values(LateRow{"ConnectOk", Late::ConnectOk},
                                           LateRow{"ConnectOkThatDoesNotRead", Late::ConnectOkThatDoesNotRead},
                                           LateRow{"ConnectFailed", Late::ConnectFailed},
                                           LateRow{"AuthOk", Late::AuthOk}, LateRow{"LoginOk", Late::LoginOk}),
                         [](const auto& row_info) { return row_info.param.name; });

// ---- a session that is over ------------------------------------------------------------------------

// One window owning the instance, driving its tunnel as the engine would answer it.
class CoreServiceSessionTest : public CoreServiceTest {
 protected:
  void SetUp() override {
    CoreServiceTest::SetUp();
    // An ASSERT in the base class leaves only the base's SetUp, so its failure has to be asked for
    // before a service is started on half-made settings.
    if (HasFatalFailure()) return;
    start();
    owner_ = &open_window();
    init(*owner_);
  }

  // The index of the connect call the engine took.
  std::size_t connect() {
    const std::size_t before = calls().size();
    owner_->send(req::Connect{});
    EXPECT_TRUE(pump_until([&] { return calls().size() == before + 1; }));
    return before;
  }

  void connect_ok(std::size_t call) {
    complete_with_text(call, kConnectOkReply);
    EXPECT_EQ(next_response(*owner_), std::optional<CoreResponseMessage>(res::ConnectOk{}));
  }

  // A whole round: the request, the Clear, the engine's yes and the window's answer. Afterwards
  // nothing of it is pending, so the next frame the owner gets belongs to the next step.
  void disconnect() {
    const std::size_t before = calls().size();
    const std::size_t clears = count_logged("route operation: Clear");
    owner_->send(req::Disconnect{});
    ASSERT_TRUE(pump_until([&] { return calls().size() == before + 1; }));
    ASSERT_TRUE(route_logged("Clear", clears + 1));
    complete_with_status(before, true);
    ASSERT_EQ(next_response(*owner_), std::optional<CoreResponseMessage>(res::DisconnectResult{true}));
  }

  // Through the running instance's keep-alive context; the owner sees it.
  void keepalive(std::uint16_t status) {
    Call create;
    for (const auto& call : calls()) {
      if (call.function == "create_sdk") create = call;
    }
    reinterpret_cast<VmKeepAliveCallback>(create.callback)(create.user_data, 7, 8, status);
    ASSERT_EQ(next_response(*owner_), std::optional<CoreResponseMessage>(res::KeepAlive{8, 7, status}));
  }

  // The engine's report for the connect of call `index`, through the callback it was given.
  void report(std::size_t index, std::string_view reason) {
    const Call call = calls()[index];
    call.error_report(call.report_value, reason.data(), static_cast<std::uint32_t>(reason.size()));
  }

  // Everything queued is handled and whatever it posted has reached the route task: a Disconnect's
  // Clear comes after any Clear posted before it.
  std::size_t clears_after_a_disconnect() {
    const std::size_t clears = count_logged("route operation: Clear");
    owner_->send(req::Disconnect{});
    EXPECT_TRUE(route_logged("Clear", clears + 1));
    pump(3);
    return count_logged("route operation: Clear");
  }

  // The owner was told the session ended, and nothing else.
  void expect_ended(std::size_t clears_before) {
    EXPECT_EQ(next_response(*owner_), std::optional<CoreResponseMessage>(res::ConnectFailed{}));
    EXPECT_TRUE(route_logged("Clear", clears_before + 1));
    EXPECT_FALSE(service_->tunnel_up());
    EXPECT_TRUE(service_->holds_sdk());
    pump(3);
    EXPECT_TRUE(owner_->received.empty()) << debug_string(owner_->received.front());
  }

  Window* owner_ = nullptr;
};

class CoreServiceReportTest : public CoreServiceSessionTest,
                              public ::testing::WithParamInterface<std::tuple<std::string, bool>> {};

TEST_P(CoreServiceReportTest, EndsTheCurrentSessionOnce) {
  const auto& [reason, connected] = GetParam();
  // With the second parameter false the report arrives while the connect is still unanswered; the
  // session must end in the same way.
  const std::size_t call = connect();
  if (connected) connect_ok(call);
  const std::size_t clears = count_logged("route operation: Clear");
  report(call, reason);
  expect_ended(clears);
  EXPECT_EQ(count_logged("the engine gave the session up (" + reason + ")"), 1u);
  // A second report, as the engine may send for one road out, changes nothing more.
  report(call, reason);
  ASSERT_TRUE(pump_until([&] { return service_->queued_xmessages() == 0; }));
  pump(3);
  EXPECT_TRUE(owner_->received.empty());
  EXPECT_EQ(count_logged("the engine gave the session up"), 1u);
  // One Clear from the first report and one from this Disconnect. A third would mean that the
  // repeated report had been acted on.
  EXPECT_EQ(clears_after_a_disconnect(), clears + 2);
  // The window's Disconnect reaches the engine, and its result the window.
  EXPECT_EQ(calls().back().function, "disconnect");
  // The connect's own late result configures nothing.
  if (!connected) {
    // The connect is still open in this variant. Its yes is passed on to the window, but the
    // tunnel has been given up, so nothing may be configured.
    complete_with_text(call, kConnectOkReply);
    EXPECT_EQ(next_response(*owner_), std::optional<CoreResponseMessage>(res::ConnectOk{}));
    EXPECT_TRUE(logged("connect result after the tunnel was given up: nothing configured"));
  }
}

INSTANTIATE_TEST_SUITE_P(Reasons, CoreServiceReportTest,
                         ::testing::Combine(::testing::Values("ServerConnectionFailure", "ServerRefused",
                                                              "ReconnectionError", "CheckCausedDisconnect"),
                                            ::testing::Bool()),
                         [](const auto& row_info) {
                           return std::get<0>(row_info.param) +
                                  (std::get<1>(row_info.param) ? "WhileConnected" : "WhileConnecting");
                         });

enum class Stray { OlderConnect, OtherService, AfterDisconnect, BeforeAnyConnect, ValueOfNoService };

// A report that names no running session, and whether a tunnel is up once it has been ignored.
struct StrayRow {
  std::string name;
  Stray stray;
  bool tunnel_up_after;
  friend void PrintTo(const StrayRow& row, std::ostream* os) { *os << row.name; }
};

class CoreServiceStrayReportTest : public CoreServiceSessionTest, public ::testing::WithParamInterface<StrayRow> {};

TEST_P(CoreServiceStrayReportTest, ChangesNothing) {
  const StrayRow& row = GetParam();
  const std::string reason = "ServerRefused";
  std::optional<std::size_t> current;
  switch (row.stray) {
    case Stray::OlderConnect: {
      // Two connects of the same service, the first properly ended. Its report carries the lower
      // number, and the number is the only thing that tells it from the current one.
      const std::size_t older = connect();
      connect_ok(older);
      disconnect();
      current = connect();
      connect_ok(*current);
      report(older, reason);
      break;
    }
    case Stray::OtherService: {
      current = connect();
      connect_ok(*current);
      // The same connect number of another service: straight into this loop's queue, and
      // through the callback, which sends it to that service or to nobody.
      const std::uint64_t value = calls()[*current].report_value;
      // Keeps the connect number and raises the service number by one. A check of the low half
      // alone would take this for the current session.
      const std::uint64_t other = cs::report_value(cs::service_of(value) + 1, static_cast<std::uint32_t>(value));
      // Put into the queue directly, past the callback, which would look up the service by its
      // number and not send it here.
      ASSERT_TRUE(service_->xsender().send(cs::Report{other, reason}).has_value());
      cs::connect_err_report_callback(other, reason.data(), static_cast<std::uint32_t>(reason.size()));
      break;
    }
    case Stray::AfterDisconnect: {
      const std::size_t call = connect();
      connect_ok(call);
      disconnect();
      report(call, reason);
      break;
    }
    case Stray::BeforeAnyConnect:
      ASSERT_TRUE(service_->xsender().send(cs::Report{0, reason}).has_value());
      break;
    case Stray::ValueOfNoService:
      current = connect();
      connect_ok(*current);
      cs::connect_err_report_callback(0, reason.data(), static_cast<std::uint32_t>(reason.size()));
      // Every bit set, with no text and a length of 0: the callback has to cope with a null
      // reason.
      cs::connect_err_report_callback(~std::uint64_t{0}, nullptr, 0);
      break;
  }
  ASSERT_TRUE(pump_until([&] { return service_->queued_xmessages() == 0; }));
  pump(3);
  EXPECT_TRUE(owner_->received.empty()) << debug_string(owner_->received.front());
  EXPECT_EQ(service_->tunnel_up(), row.tunnel_up_after);
  EXPECT_FALSE(logged("the engine gave the session up"));
  const std::size_t clears = count_logged("route operation: Clear");
  EXPECT_EQ(clears_after_a_disconnect(), clears + 1) << "no Clear but the Disconnect's";
  // The current connect's own report still ends its session.
  if (current) {
    // The Disconnect just above ended whatever session there was, so a new connect is made to show
    // that a true report still takes effect after the stray one.
    const std::size_t call = connect();
    connect_ok(call);
    const std::size_t before = count_logged("route operation: Clear");
    report(call, reason);
    expect_ended(before);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreServiceStrayReportTest,
                         ::testing::Values(StrayRow{"OfAnOlderConnect", Stray::OlderConnect, true},
                                           StrayRow{"OfAnotherService", Stray::OtherService, true},
                                           StrayRow{"AfterTheDisconnect", Stray::AfterDisconnect, false},
                                           StrayRow{"BeforeAnyConnect", Stray::BeforeAnyConnect, false},
                                           StrayRow{"OfNoServiceAtAll", Stray::ValueOfNoService, true}),
                         [](const auto& row_info) { return row_info.param.name; });

// Where the session stands when a keep-alive status arrives.
enum class Stage {
  Connecting,            // Connect taken, no ConnectOk yet
  ConnectOkOnly,         // ConnectOk, no keep-alive since saying it runs
  SeenLive,              // ConnectOk, then status 1
  SeenLiveReconnecting,  // ConnectOk, then status 4
  NewConnect,            // a session seen live, Disconnect, a new Connect
  NewConnectOk,          // as NewConnect, and its ConnectOk
  AfterDisconnect,       // a session seen live, then Disconnect
};

struct KeepAliveRow {
  std::string name;
  Stage stage;
  std::uint16_t status;
  bool ends;
  friend void PrintTo(const KeepAliveRow& row, std::ostream* os) { *os << row.name; }
};

class CoreServiceKeepAliveEndTest : public CoreServiceSessionTest,
                                    public ::testing::WithParamInterface<KeepAliveRow> {};

// Brings the session to the row's stage and then sends the status. It may end the session only if
// the engine has already reported it as running or reconnecting since its ConnectOk; before that
// the same status may still describe the time before the connect.
TEST_P(CoreServiceKeepAliveEndTest, OnlyASessionSeenLiveIsEndedByItsStatus) {
  const KeepAliveRow& row = GetParam();
  std::size_t call = connect();
  switch (row.stage) {
    case Stage::Connecting:
      break;
    case Stage::ConnectOkOnly:
      connect_ok(call);
      break;
    case Stage::SeenLive:
      connect_ok(call);
      keepalive(1);
      break;
    case Stage::SeenLiveReconnecting:
      connect_ok(call);
      keepalive(4);
      break;
    case Stage::NewConnect:
    case Stage::NewConnectOk:
    case Stage::AfterDisconnect:
      connect_ok(call);
      keepalive(1);
      disconnect();
      if (row.stage == Stage::AfterDisconnect) break;
      // A new connect after a session that was seen live. That knowledge must not carry over, or
      // an old status would end the new session at its start.
      call = connect();
      if (row.stage == Stage::NewConnectOk) connect_ok(call);
      break;
  }
  const bool up = service_->tunnel_up();
  const std::size_t clears = count_logged("route operation: Clear");
  keepalive(row.status);
  if (row.ends) {
    // The status itself reaches the window first, checked inside keepalive(); the ConnectFailed
    // that ends the session comes after it.
    expect_ended(clears);
    EXPECT_EQ(count_logged("the session is over (keep-alive status " + std::to_string(row.status) + ")"), 1u);
    // The same status again, as the engine reports it every second: forwarded, nothing more.
    keepalive(row.status);
    pump(3);
    EXPECT_TRUE(owner_->received.empty());
    EXPECT_EQ(clears_after_a_disconnect(), clears + 2);
    return;
  }
  pump(3);
  EXPECT_TRUE(owner_->received.empty()) << debug_string(owner_->received.front());
  EXPECT_EQ(service_->tunnel_up(), up);
  EXPECT_FALSE(logged("the session is over"));
  EXPECT_EQ(clears_after_a_disconnect(), clears + 1) << "no Clear but the Disconnect's";
}

// Three statuses that mean the session is over, each at seven stages, give 21 rows, of which the
// two stages seen live make 6 that end it. Five more rows send other statuses to a live session,
// 0xffff among them as Status65535AfterConnected. The joined names have to stay unique and free of
// punctuation, as GoogleTest requires.
std::vector<KeepAliveRow> keepalive_rows() {
  std::vector<KeepAliveRow> rows;
  const std::pair<std::uint16_t, const char*> over[] = {{0, "Idle"}, {3, "ReconnectFailed"}, {5, "UserDisconnected"}};
  const std::pair<Stage, const char*> stages[] = {
      {Stage::Connecting, "BeforeConnectOk"},       {Stage::ConnectOkOnly, "RightAfterConnectOk"},
      {Stage::SeenLive, "AfterConnected"},          {Stage::SeenLiveReconnecting, "AfterReconnectPending"},
      {Stage::NewConnect, "RightAfterANewConnect"}, {Stage::NewConnectOk, "RightAfterANewConnectOk"},
      {Stage::AfterDisconnect, "AfterDisconnect"},
  };
  for (const auto& [status, status_name] : over) {
    for (const auto& [stage, stage_name] : stages) {
      const bool ends = stage == Stage::SeenLive || stage == Stage::SeenLiveReconnecting;
      rows.push_back({std::string(status_name) + stage_name, stage, status, ends});
    }
  }
  // Statuses of a session that runs, or that the daemon does not know, never end it.
  for (const std::uint16_t status : {1, 2, 4, 6, 0xffff}) {
    rows.push_back({"Status" + std::to_string(status) + "AfterConnected", Stage::SeenLive, status, false});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreServiceKeepAliveEndTest, ::testing::ValuesIn(keepalive_rows()),
                         [](const auto& row_info) { return row_info.param.name; });

// ---- the end of the daemon ------------------------------------------------------------------------

TEST_F(CoreServiceTest, ShutDownEndsTheSessionAndWaitsForTheRouteTask) {
  for (const bool tunnel : {true, false}) {
    SCOPED_TRACE(tunnel ? "tunnel up" : "no tunnel");
    engine().reset();
    capture_.emplace();
    start();
    Window& owner = open_window();
    init(owner);
    if (tunnel) {
      owner.send(req::Connect{});
      ASSERT_TRUE(pump_until([&] { return calls().size() == 2; }));
    }
    service_->shut_down();
    // Nothing pumped since: the Clear was handled before shut_down returned.
    EXPECT_EQ(count_logged("route operation: Clear"), tunnel ? 1u : 0u);
    EXPECT_EQ(count_calls("destroy_sdk"), 1u);
    EXPECT_FALSE(service_->holds_sdk());
    // An orderly stop removes the socket's file. Merely destroying the service leaves it, which
    // the case about the stale socket uses.
    EXPECT_FALSE(fs::exists(socket_path_));
    EXPECT_FALSE(Window(socket_path_).connected());
    complete_outstanding();
    windows_.clear();
    service_.reset();
  }
}

// What the route task still holds (here a leftover it could not remove) is taken back by the end
// of the daemon and by the owner's close, also when no tunnel is up.
TEST_F(CoreServiceTest, StopAndTheOwnersCloseClearWhatTheRouteTaskStillHolds) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "the daemon stops" : "the owner closes after its instance failed to start");
    engine().reset();
    capture_.emplace();
    const fs::path record = settings_.routes.record;
    fs::create_directories(record.parent_path());
    std::ofstream(record) << R"({"exclude_routes":[],"gateway":"192.168.9.1","servers":["198.51.100.7"]})" << '\n';
    routes_->set_table({{{boost::asio::ip::make_address_v4("198.51.100.7"), 32},
                         boost::asio::ip::make_address_v4("192.168.9.1"),
                         std::nullopt}});
    // Refuses every removal with EPERM, so the leftover stays in the task's care, while adding
    // routes still works.
    routes_->refuse = [](const testing_support::FakeRoutes::Request& r) {
      return r.op == testing_support::FakeRoutes::Op::Remove ? EPERM : 0;
    };
    struct stat written {};
    ASSERT_EQ(::stat(record.c_str(), &written), 0);
    start();
    // The task keeps what it could not remove in a record written anew.
    ASSERT_TRUE(pump_until([&] {
      // A different inode number shows that the file was replaced and not just read, which means
      // the task is through with its attempt.
      struct stat now {};
      return ::stat(record.c_str(), &now) == 0 && now.st_ino != written.st_ino;
    }));
    Window& owner = open_window();
    init(owner);
    EXPECT_FALSE(service_->tunnel_up());
    if (stop) {
      service_->shut_down();
      EXPECT_EQ(count_logged("route operation: Clear"), 1u);
    } else {
      // The owner's second Init destroys the instance and fails to make another. The window owns
      // nothing that runs any more, yet its close must still have the leftover route cleared.
      engine().create_fails = true;
      owner.send(req::Init{"linux", "desk", "uuid-1", "1.2.3", true});
      auto answer = next_response(owner);
      ASSERT_TRUE(answer.has_value());
      ASSERT_NE(std::get_if<res::InitFailed>(&*answer), nullptr);
      ASSERT_FALSE(service_->holds_sdk());
      owner.close();
      ASSERT_TRUE(pump_until([&] { return service_->client_count() == 0; }));
      EXPECT_TRUE(route_logged("Clear"));
    }
    complete_outstanding();
    windows_.clear();
    service_.reset();
    // The table outlives the service, so its refusal is lifted and the record removed before the
    // next round prepares both anew.
    routes_->refuse = nullptr;
    std::error_code ignored;
    fs::remove(record, ignored);
  }
}

TEST_F(CoreServiceTest, AStopSignalEndsTheLoop) {
  // The daemon blocks its stop signals in every thread; here one thread-directed signal to this
  // thread, which runs the loop, stands for them.
  settings_.stop_signals = {SIGUSR1};
  sigset_t set;
  sigset_t before;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGUSR1);
  // Blocked before the service starts, because the default action of SIGUSR1 would end the whole
  // test program. While blocked it stays pending until the loop takes notice of it. The old mask
  // is kept and put back at the end, so later cases are not affected.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &before), 0);
  start();
  pump(3);
  EXPECT_FALSE(service_->stop_requested());
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR1), 0);
  EXPECT_TRUE(pump_until([&] { return service_->stop_requested(); }));
  EXPECT_TRUE(logged("SIGUSR1 received"));
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

// ---- limits a local user cannot break ---------------------------------------------------------------

TEST_F(CoreServiceTest, AWindowsFramesAreTakenAPassShareAtATime) {
  constexpr std::size_t kFrames = 200;
  start();
  Window& flooder = open_window();
  Window& other = open_window();
  // Both windows have to be accepted before the burst, so that one single pass can serve the two
  // of them.
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 2; }));
  init(flooder);  // refusals are answered only while an instance runs
  std::vector<std::uint8_t> burst;
  for (std::size_t i = 0; i < kFrames; ++i) {
    const auto frame = encode(req::Auth{nul_text("f", "")});
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  // If the burst needed a second read, the frames left after the first pass could be explained by
  // data still in the socket. In one read they can only come from the daemon's own buffer.
  ASSERT_LT(burst.size(), ip::kBufferSize) << "the burst must come in one read";
  flooder.send_bytes(burst);
  other.send(req::Auth{nul_text("o", "")});
  service_->pass(std::chrono::milliseconds{1000});
  flooder.collect();
  other.collect();
  // Exactly the share: fewer would mean the pass stopped early, more that one window could hold up
  // the others. The 200 frames have to be more than kFramesPerPass for this to say anything.
  EXPECT_EQ(flooder.received.size(), cs::CoreService::kFramesPerPass);
  EXPECT_EQ(other.received.size(), 1u);
  // The rest of that one read follows on the next passes, in order, with no further readiness.
  EXPECT_TRUE(pump_until([&] { return flooder.received.size() >= kFrames; }));
  EXPECT_EQ(flooder.received.size(), kFrames);
  for (const auto& answer : flooder.received) {
    EXPECT_EQ(answer, CoreResponseMessage{res::AuthFailed{nul_text("f", "")}});
  }
}

TEST_F(CoreServiceTest, WindowsBeyondTheCapAreClosedAtOnceWithOneLinePerStreak) {
  settings_.max_windows = 3;
  start();
  for (int i = 0; i < 5; ++i) open_window();
  // Reads the flag by the window's position. A refused window did connect, through the backlog; it
  // learns of the refusal when its connection is closed.
  const auto refused = [&](std::size_t index) { return windows_[index]->closed_by_peer_; };
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 3 && refused(3) && refused(4); }));
  // Windows 3 and 4 are both turned away, but they follow one another, so one line stands for
  // both.
  EXPECT_EQ(count_logged("window refused"), 1u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(refused(i));
  init(*windows_[0]);
  // A slot set free is taken by the next window; the next refusal starts a new streak.
  windows_[1]->close();
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 2; }));
  Window& late = open_window();
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 3; }));
  init(late, "late");
  EXPECT_FALSE(late.closed_by_peer_);
  open_window();
  open_window();
  // Positions 0 to 4 are the first five windows, 5 is `late`, and 6 and 7 are the two opened just
  // now. The served window in between ended the first streak, so one more line is due.
  ASSERT_TRUE(pump_until([&] { return refused(6) && refused(7); }));
  EXPECT_EQ(count_logged("window refused"), 2u);
  EXPECT_EQ(service_->client_count(), 3u);
}

// One user cannot take every slot: each uid but root's has a share, and the others together
// leave a share for root.
TEST_F(CoreServiceTest, EachUserHasAShareOfTheSlotsAndRootAlwaysHasOne) {
  // With 8 slots and a share of 2 the users other than root may hold 8 - 2 = 6 together. Three
  // users with two each reach that, so a fourth gets none although two slots are free; root takes
  // those two, and its third window finds all 8 held.
  settings_.max_windows = 8;
  settings_.max_windows_per_user = 2;
  start();
  struct Step {
    uid_t uid;
    bool served;
  };
  const std::vector<Step> steps = {
      {65534, true},  {65534, true},  {65534, false},  // a user's third
      {65533, true},  {65533, true},  {65532, true},   {65532, true},
      {65531, false},                                  // the users other than root hold 6 of 8
      {0, true},      {0, true},                       // root's share
      {0, false},                                      // all 8 are held
  };
  std::vector<Window*> opened;
  // The windows are accepted in the order they connect, so the steps are decided one after the
  // other as the table lists them.
  for (const auto& step : steps) opened.push_back(&adopt(window_as(step.uid, socket_path_)));
  ASSERT_TRUE(pump_until([&] {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].served && !opened[i]->closed_by_peer_) return false;
    }
    // Both parts are needed: the refused windows must have noticed their close and all eight
    // served ones must have been accepted before the flags are compared.
    return service_->client_count() == 8;
  }));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("window " + std::to_string(i) + " of uid " + std::to_string(steps[i].uid));
    EXPECT_EQ(opened[i]->closed_by_peer_, !steps[i].served);
    if (steps[i].served) init(*opened[i], "w" + std::to_string(i));
  }
  EXPECT_EQ(count_logged("uid 65534 holds 2 windows already"), 1u);
  // A slot a user gives back is that user's again.
  opened[0]->close();
  // Seven are left, five of them not root's and one of uid 65534, so the new window is within both
  // limits again.
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 7; }));
  Window& again = adopt(window_as(65534, socket_path_));
  ASSERT_TRUE(pump_until([&] { return service_->client_count() == 8; }));
  init(again, "again");
  EXPECT_FALSE(again.closed_by_peer_);
}

// Making an instance is the dearest request: a window streaming Inits gets one a pass, so
// another window's Init is not held behind the whole stream.
TEST_F(CoreServiceTest, AStreamOfInitsDoesNotHoldAnotherWindowsInitBehindIt) {
  constexpr std::size_t kInits = 50;
  start();
  Window& flooder = open_window();
  Window& other = open_window();
  std::vector<std::uint8_t> stream;
  for (std::size_t i = 0; i < kInits; ++i) {
    const auto frame = encode(req::Init{"linux", "flood", "uuid", "1.0", true});
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  flooder.send_bytes(stream);
  other.send(req::Init{"linux", "other", "uuid", "1.0", true});
  ASSERT_TRUE(pump_until([&] { return !other.received.empty(); }));
  EXPECT_EQ(other.received.front(), CoreResponseMessage{res::InitOk{"other"}});
  // A few Inits may be handled before the other window is accepted and read, so a small number is
  // allowed rather than exactly one.
  EXPECT_LE(flooder.received.size(), 3u) << "the other window's Init waited for the stream";
  // The rest of the stream is answered, in order, on the passes that follow.
  ASSERT_TRUE(pump_until([&] { return flooder.received.size() == kInits; }));
}

TEST_F(CoreServiceTest, KeepAliveContextsOfDestroyedInstancesAreTakenOverOnceRetired) {
  for (const bool retired_at_once : {true, false}) {
    SCOPED_TRACE(retired_at_once ? "no retirement time" : "an hour's retirement");
    engine().reset();
    // Zero lets a context be reused at once and an hour keeps it out of use for the whole test.
    // The engine may still call with the context of a destroyed instance, which is why it cannot
    // simply be freed.
    settings_.keepalive_retirement = retired_at_once ? std::chrono::milliseconds{0} : std::chrono::hours{1};
    start();
    constexpr std::size_t kWindows = 20;
    for (std::size_t i = 0; i < kWindows; ++i) {
      Window& window = open_window();
      init(window, "desk-" + std::to_string(i));
      window.close();
      ASSERT_TRUE(pump_until([&] { return !service_->holds_sdk(); }));
      // Taken over only once retired; until then each instance has a context of its own.
      EXPECT_EQ(service_->keepalive_contexts(), retired_at_once ? 1u : i + 1);
    }
    // A context taken over reports to the window whose Init took it.
    Window& last = open_window();
    init(last, "last");
    const Call create = calls().back();
    // The context may have belonged to other windows before. The counters arriving at `last` show
    // that it now points to the window whose Init took it.
    reinterpret_cast<VmKeepAliveCallback>(create.callback)(create.user_data, 5, 6, 2);
    auto answer = next_response(last);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (CoreResponseMessage{res::KeepAlive{6, 5, 2}}));
    complete_outstanding();
    windows_.clear();
    service_.reset();
  }
}

// ---- tokens -----------------------------------------------------------------------------------------

TEST_F(CoreServiceTest, NoWindowIsGivenTheTunDevicesToken) {
  constexpr std::size_t kBatch = 512;
  // A whole batch has to be served at once, so the cap is raised to the batch size. The windows
  // are root's, like the test program.
  settings_.max_windows = kBatch;
  start();
  capture_.reset();  // 64K "start read" lines are of no interest
  // Tokens 1 to 0x7FFF go to windows that come and go in batches the backlog can hold.
  constexpr std::size_t kBefore = 0x7FFF;
  for (std::size_t opened = 0; opened < kBefore;) {
    const std::size_t n = std::min(kBatch, kBefore - opened);
    std::vector<std::unique_ptr<Window>> batch;
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::make_unique<Window>(socket_path_));
      ASSERT_TRUE(batch.back()->connected()) << opened + i << ": " << std::strerror(errno);
    }
    ASSERT_TRUE(pump_until([&] { return service_->client_count() == n; }));
    batch.clear();
    ASSERT_TRUE(pump_until([&] { return service_->client_count() == 0; }));
    opened += n;
  }
  capture_.emplace();
  Window& window = open_window();
  init(window);
  const Call create = calls().front();
  // The token is read from the keep-alive context the daemon handed to the engine. The first
  // window after 0x7FFF gets 0x8001 and not 0x8000, so that one number is left out and the count
  // then goes on with 0x8002.
  EXPECT_EQ(static_cast<cs::PlainContext*>(create.user_data)->token, cs::Token{0x8001});
  Window& next = open_window();
  init(next, "next");
  EXPECT_EQ(static_cast<cs::PlainContext*>(calls().back().user_data)->token, cs::Token{0x8002});
}

// The last part of the directory is dropped with or without a closing slash, so both forms of
// /tmp/telvo lead to /tmp. A byte that is not valid UTF-8 is replaced by U+FFFD, the bytes EF BF
// BD, as in the texts sent to windows.
TEST(CoreServiceSocketPathTest, IsTheTemporaryDirectorysParentJoinedWithTheSocketName) {
  struct Row {
    std::string temp_dir;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"/tmp/telvo/", "/tmp/core_daemon.uds"},
      {"/tmp/telvo", "/tmp/core_daemon.uds"},
      {"/var/lib/telvo/run/", "/var/lib/telvo/core_daemon.uds"},
      {"/\xFF/telvo/", "/\xEF\xBF\xBD/core_daemon.uds"},
  };
  for (const auto& row : rows) EXPECT_EQ(cs::socket_path(row.temp_dir), row.path) << row.temp_dir;
}

// ---- set-up -------------------------------------------------------------------------------------------

TEST_F(CoreServiceTest, AStaleSocketOfItsOwnIsTakenOverAtSetUp) {
  start();
  service_.reset();  // leaves its socket file behind, as a killed daemon does
  ASSERT_TRUE(fs::exists(socket_path_));
  start();
  struct stat st {};
  // lstat() looks at the path itself and would not follow a link, so this proves that a real
  // socket stands there.
  ASSERT_EQ(::lstat(socket_path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Open to every user whatever the process's mask (the test's is 022).
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  EXPECT_TRUE(logged("Permission set ok"));
  Window& window = open_window();
  init(window);
}

// The socket's directory is every user's: whatever else is at the path may be another user's,
// and a daemon that cannot serve there must not count as one that stopped cleanly.
TEST_F(CoreServiceTest, ASocketPathTakenByAnythingElseFailsTheSetUpAndIsLeftAlone) {
  // What may stand at the path before set-up. The first four must be refused as no stale socket of
  // the daemon's own, and the last because another program answers on it.
  enum class Squat { RegularFile, Directory, Symlink, AnotherUsersSocket, ServedSocket };
  struct Row {
    const char* name;
    Squat squat;
    std::string line;
  };
  const std::string taken = "socket path " + socket_path_.string() +
                            " is taken by something that is not a stale socket of this daemon: this one does not start";
  const std::string served = "socket path " + socket_path_.string() + " is served by another daemon: this one does not start";
  const std::vector<Row> rows = {
      {"RegularFile", Squat::RegularFile, taken},
      {"Directory", Squat::Directory, taken},
      {"Symlink", Squat::Symlink, taken},
      {"AnotherUsersSocket", Squat::AnotherUsersSocket, taken},
      {"ServedSocket", Squat::ServedSocket, served},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    capture_.emplace();
    std::error_code ignored;
    // Clears away what the row before had put there. For a link this removes the link itself, not
    // what it points to.
    fs::remove_all(socket_path_, ignored);
    // Lives until the end of the round, so in the last row the socket is still being listened on
    // while set-up runs.
    std::optional<Listener> listener;
    switch (row.squat) {
      case Squat::RegularFile:
        std::ofstream(socket_path_) << "a user's file";
        break;
      case Squat::Directory:
        fs::create_directory(socket_path_);
        break;
      case Squat::Symlink:
        // The link's target does not exist. A set-up that followed the link would find nothing in
        // the way and create its socket elsewhere.
        fs::create_symlink(dir_ / "elsewhere", socket_path_);
        break;
      case Squat::AnotherUsersSocket:
        listener.emplace(socket_path_);
        listener.reset();  // nobody listens: stale, but not the daemon's
        ASSERT_EQ(::lchown(socket_path_.c_str(), 65534, 65534), 0);
        break;
      case Squat::ServedSocket:
        listener.emplace(socket_path_);
        break;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(socket_path_.c_str(), &before), 0);
    EXPECT_EQ(cs::CoreService::setup(socket_path_.string(), settings_), nullptr);
    EXPECT_EQ(count_logged("socket path "), 1u) << ::testing::PrintToString(lines_with("socket path"));
    EXPECT_TRUE(logged(row.line)) << ::testing::PrintToString(lines_with("socket path"));
    struct stat after {};
    ASSERT_EQ(::lstat(socket_path_.c_str(), &after), 0);
    // The same inode number before and after means that the entry was neither removed nor made
    // again under the same name.
    EXPECT_EQ(after.st_ino, before.st_ino) << "what was at the path was replaced";
  }
}

TEST_F(CoreServiceTest, SetUpFailureIsLoggedAndGivesNoService) {
  struct Row {
    const char* name;
    std::string path;
    std::string line;
  };
  // A name of 120 characters exceeds the 108 bytes Linux gives a socket path, so it fails with
  // error 36. The other row fails with error 2, as its parent directory does not exist. Both lines
  // must name the path.
  const std::string long_path = (dir_ / std::string(120, 'x')).string();
  const std::string missing = (dir_ / "missing" / "core_daemon.uds").string();
  const std::vector<Row> rows = {
      {"PathTooLong", long_path, "sender create error: File name too long (os error 36), path: " + long_path},
      {"DirectoryMissing", missing,
       "sender create error: No such file or directory (os error 2), path: " + missing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cs::CoreService::setup(row.path, settings_), nullptr);
    EXPECT_TRUE(logged(row.line)) << ::testing::PrintToString(lines_with("sender create error"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Comes after GoogleTest has taken its own arguments and before any case runs, so that every
  // device, socket and thread of the services is made inside the new network namespace.
  testing_support::own_netns::enter(false, "needs root: windows of other users, and a TUN device of its own");
  return RUN_ALL_TESTS();
}
