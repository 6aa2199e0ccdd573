// The C interface as a host sees it: argument checks, the last-error text, the handle after a
// stop, which threads run the callbacks, and what start-up leaves behind in the process.
#include "vmsdk.h"

#include "sdk/message.hpp"
#include "common/runtime.hpp"
#include "sdk/sdk.hpp"
#include "common/settings.hpp"
#include "work_items.hpp"

#include "testing/alloc_counter.hpp"
#include "testing/wait.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator answers this (their interface header does not come with every
// compiler's packages).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using testing_support::wait_until;

using namespace std::chrono_literals;
using vmsdk::InnerTaskContent;
using vmsdk::SDK;
using vmsdk::SdkSettings;
namespace task = vmsdk::task;

// Handles made by vmCreateSDK are never released (the interface has no call for it); keeping
// them here keeps them reachable for the leak checker, as a host's own pointer would.
std::vector<VmSdk*>& kept_handles() {
  static auto* handles = new std::vector<VmSdk*>();  // never destroyed: still reachable at exit
  return *handles;
}

VmSdk* keep(VmSdk* handle) {
  if (handle) kept_handles().push_back(handle);
  return handle;
}

VmSdk* handle_of(SDK& sdk) { return reinterpret_cast<VmSdk*>(&sdk); }
SDK& object_of(VmSdk* handle) { return *reinterpret_cast<SDK*>(handle); }

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::vector<std::string> list_dir(const char* path) {
  std::vector<std::string> out;
  if (DIR* dir = ::opendir(path)) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  return out;
}

// The ids of this process's threads. Tests compare ids, not counts: a detached thread of an
// earlier test may still be on its way out while the next one starts.
std::set<std::string> thread_ids() {
  const auto tids = list_dir("/proc/self/task");
  return {tids.begin(), tids.end()};
}

// Threads that were not there in `before`.
std::set<std::string> new_threads(const std::set<std::string>& before) {
  std::set<std::string> added;
  for (const auto& tid : thread_ids()) {
    if (!before.count(tid)) added.insert(tid);
  }
  return added;
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& tid : list_dir("/proc/self/task")) {
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& name : list_dir("/proc/self/fd")) fds.insert(std::stoi(name));
  return fds;
}

// What a result or status callback saw.
struct Answer {
  std::string tag;  // the user_data's text
  bool has_text = false;
  std::string text;
  std::uint32_t length = 0;
  bool status = false;
  std::thread::id thread;
  std::string thread_name;
};

class Answers {
 public:
  void add(Answer a) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(a));
    changed_.notify_all();
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_.size() >= n; });
  }
  std::vector<Answer> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    answers_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

Answers g_answers;

// user_data points at a NUL-terminated tag text that outlives the call.
void result_callback(void* user_data, const char* text, std::uint32_t length) {
  Answer a;
  a.tag = static_cast<const char*>(user_data);
  a.has_text = text != nullptr;
  if (text) a.text = text;
  a.length = length;
  a.thread = std::this_thread::get_id();
  a.thread_name = current_thread_name();
  g_answers.add(std::move(a));
}

void status_callback(void* user_data, bool status) {
  Answer a;
  a.tag = static_cast<const char*>(user_data);
  a.status = status;
  a.thread = std::this_thread::get_id();
  a.thread_name = current_thread_name();
  g_answers.add(std::move(a));
}

void tun_write_callback(void*, const std::uint8_t*, std::uint32_t) {}
void error_report_callback(std::uint64_t, const char*, std::uint32_t) {}

// A stand-in for the account-API worker: keeps every work item for the test to read, and can
// hold back from taking items so the engine's queue fills up.
class RecordingWorker {
 public:
  vmsdk::WorkerFn fn() {
    return [this](vmsdk::WorkerContext context) { run(std::move(context)); };
  }

  std::optional<InnerTaskContent> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    InnerTaskContent item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // The next item that is not FetchErrorCodes.
  std::optional<InnerTaskContent> next_request(std::chrono::milliseconds timeout) {
    for (;;) {
      auto item = next(timeout);
      if (!item || !std::holds_alternative<task::FetchErrorCodes>(*item)) return item;
    }
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    held_ = on;
    changed_.notify_all();
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  void run(vmsdk::WorkerContext context) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held_; });
      }
      auto item = context.tasks.receive();
      if (!item) break;
      const bool destroy = std::holds_alternative<task::Destroy>(*item);
      {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(*item));
        changed_.notify_all();
      }
      if (destroy) break;
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<InnerTaskContent> items_;
  bool held_ = false;
  bool ended_ = false;
};

SdkSettings fast_settings() {
  SdkSettings s;
  s.inner.poll_timeout = 1ms;
  s.inner.report_period = 100ms;
  s.inner.pop_port = 9;  // no registration happens in these tests
  s.runtime_threads = 2;
  // These tests watch the last-error text and the callbacks; the account-API worker would write
  // its own error-code fetch failure into the text at a moment of its choosing.
  s.worker = vmsdk::run_failing_worker;
  return s;
}

std::unique_ptr<SDK> make_sdk(SdkSettings settings = fast_settings(), void* ka_user_data = nullptr,
                              VmKeepAliveCallback keepalive = nullptr, bool is_en = true) {
  auto sdk = SDK::init("linux", "test-host", "uuid-1", "1.0.0", is_en, ka_user_data, keepalive, std::move(settings));
  EXPECT_TRUE(sdk.has_value()) << (sdk ? std::string() : to_string(sdk.error()));
  return sdk ? std::move(*sdk) : nullptr;
}

std::optional<std::string> get_error(VmSdk* handle) {
  char* text = vmGetError(handle);
  if (!text) return std::nullopt;
  std::string copy(text);
  std::free(text);
  return copy;
}

void set_error(SDK& sdk, const std::string& text) { vmsdk::set_last_error(*sdk.last_error_record(), text); }

// ---- Every posting function, one row each.

char kTag[] = "tag";

struct PostCase {
  const char* name;
  std::size_t text_count;
  std::function<bool(VmSdk*, const std::vector<const char*>&)> call;
  // The texts the work item carries, in payload order; empty when the item is not the expected kind.
  std::function<std::optional<std::vector<std::string>>(const InnerTaskContent&)> texts_of;
  bool has_callback = true;
};

template <class T, class F>
std::function<std::optional<std::vector<std::string>>(const InnerTaskContent&)> texts(F f) {
  return [f](const InnerTaskContent& item) -> std::optional<std::vector<std::string>> {
    const T* t = std::get_if<T>(&item);
    if (!t) return std::nullopt;
    if constexpr (requires { t->user_data; }) {
      if (t->user_data != kTag) return std::nullopt;
    }
    return f(*t);
  };
}

std::vector<PostCase> post_cases() {
  return {
      {"vmGetAuthentication", 1,
       [](VmSdk* h, const auto& t) { return vmGetAuthentication(h, t[0], kTag, result_callback); },
       texts<task::GetAuthentication>([](const auto& x) { return std::vector<std::string>{x.username}; })},
      {"vmLogin", 4,
       [](VmSdk* h, const auto& t) { return vmLogin(h, t[0], t[1], t[2], t[3], kTag, result_callback); },
       texts<task::Login>(
           [](const auto& x) { return std::vector<std::string>{x.username, x.password, x.totp, x.u2f}; })},
      {"vmCheckSecret", 2,
       [](VmSdk* h, const auto& t) { return vmCheckSecret(h, t[0], t[1], kTag, result_callback); },
       texts<task::CheckSecret>([](const auto& x) { return std::vector<std::string>{x.username, x.secret}; })},
      {"vmSendSignupCode", 2,
       [](VmSdk* h, const auto& t) { return vmSendSignupCode(h, t[0], t[1], kTag, status_callback); },
       texts<task::SignupCodeSend>([](const auto& x) { return std::vector<std::string>{x.group_name, x.phone}; })},
      {"vmCheckSignupCode", 3,
       [](VmSdk* h, const auto& t) { return vmCheckSignupCode(h, t[0], t[1], t[2], kTag, status_callback); },
       texts<task::SignupCodeCheck>(
           [](const auto& x) { return std::vector<std::string>{x.group_name, x.phone, x.code}; })},
      {"vmSignup", 5,
       [](VmSdk* h, const auto& t) { return vmSignup(h, t[0], t[1], t[2], t[3], t[4], kTag, status_callback); },
       texts<task::Signup>([](const auto& x) {
         return std::vector<std::string>{x.group_name, x.phone, x.password, x.name, x.comment};
       })},
      {"vmSendResetPasswordCode", 1,
       [](VmSdk* h, const auto& t) { return vmSendResetPasswordCode(h, t[0], kTag, status_callback); },
       texts<task::ResetPasswordCodeSend>([](const auto& x) { return std::vector<std::string>{x.username}; })},
      {"vmCheckResetPasswordCode", 2,
       [](VmSdk* h, const auto& t) { return vmCheckResetPasswordCode(h, t[0], t[1], kTag, status_callback); },
       texts<task::ResetPasswordCodeCheck>(
           [](const auto& x) { return std::vector<std::string>{x.username, x.code}; })},
      {"vmSetNewPassword", 2,
       [](VmSdk* h, const auto& t) { return vmSetNewPassword(h, t[0], t[1], kTag, status_callback); },
       texts<task::NewPasswordSet>(
           [](const auto& x) { return std::vector<std::string>{x.username, x.new_password}; })},
      {"vmSetDeviceKey", 1, [](VmSdk* h, const auto& t) { return vmSetDeviceKey(h, t[0]); },
       texts<task::SetDeviceKey>([](const auto& x) { return std::vector<std::string>{x.device_key}; }), false},
  };
}

// Texts a posting function must refuse.
const std::vector<std::pair<const char*, const char*>>& bad_texts() {
  static const std::vector<std::pair<const char*, const char*>> cases = {
      {"null", nullptr},
      {"lone continuation byte", "ab\x80"},
      {"byte 0xFF", "\xff"},
      {"truncated sequence", "ab\xc3"},
      {"overlong slash", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
  };
  return cases;
}

class PostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkSettings s = fast_settings();
    s.worker = worker_.fn();
    sdk_ = make_sdk(std::move(s));
    ASSERT_TRUE(sdk_);
    handle_ = handle_of(*sdk_);
    auto first = worker_.next(5s);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<task::FetchErrorCodes>(*first));
  }

  RecordingWorker worker_;
  std::unique_ptr<SDK> sdk_;
  VmSdk* handle_ = nullptr;
};

TEST_F(PostingTest, EachFunctionForwardsCopiesOfItsTextsUnchanged) {
  for (const auto& c : post_cases()) {
    SCOPED_TRACE(c.name);
    // Host buffers that are overwritten as soon as the call returns.
    std::vector<std::string> originals;
    std::vector<std::vector<char>> buffers;
    for (std::size_t i = 0; i < c.text_count; ++i) {
      originals.push_back(i == 2 && std::string(c.name) == "vmLogin" ? "" : "text-" + std::to_string(i) + "-\xe4\xb8\xad");
      buffers.emplace_back(originals.back().begin(), originals.back().end());
      buffers.back().push_back('\0');
    }
    std::vector<const char*> args;
    for (auto& b : buffers) args.push_back(b.data());
    set_error(*sdk_, "stale");
    ASSERT_TRUE(c.call(handle_, args));
    EXPECT_EQ(get_error(handle_), std::nullopt) << "a successful post empties the last-error text";
    for (auto& b : buffers) std::fill(b.begin(), b.end() - 1, 'X');

    auto item = worker_.next_request(5s);
    ASSERT_TRUE(item.has_value());
    auto carried = c.texts_of(*item);
    ASSERT_TRUE(carried.has_value()) << "got " << vmsdk::task_name(*item);
    EXPECT_EQ(*carried, originals);
  }
}

TEST_F(PostingTest, LoginKeepsEmptySecondFactorTexts) {
  ASSERT_TRUE(vmLogin(handle_, "alice", "pw", "", "", kTag, result_callback));
  auto item = worker_.next_request(5s);
  ASSERT_TRUE(item.has_value());
  const auto* login = std::get_if<task::Login>(&*item);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->totp, "");
  EXPECT_EQ(login->u2f, "");
  EXPECT_EQ(login->callback, &result_callback);
}

TEST_F(PostingTest, BadTextsAreRefusedInEveryPositionAndNothingIsPosted) {
  set_error(*sdk_, "previous failure");
  for (const auto& c : post_cases()) {
    for (std::size_t position = 0; position < c.text_count; ++position) {
      for (const auto& [what, bad] : bad_texts()) {
        SCOPED_TRACE(std::string(c.name) + " text " + std::to_string(position) + ": " + what);
        std::vector<const char*> args(c.text_count, "fine");
        args[position] = bad;
        EXPECT_FALSE(c.call(handle_, args));
        EXPECT_EQ(get_error(handle_), "previous failure");
      }
    }
  }
  // Only the marker posted after all of them reaches the worker.
  ASSERT_TRUE(vmSetDeviceKey(handle_, "marker"));
  auto item = worker_.next_request(5s);
  ASSERT_TRUE(item.has_value());
  const auto* key = std::get_if<task::SetDeviceKey>(&*item);
  ASSERT_NE(key, nullptr) << vmsdk::task_name(*item);
  EXPECT_EQ(key->device_key, "marker");
}

TEST_F(PostingTest, ConnectAndDisconnectReachTheWorkerWithTheirCallbacks) {
  char result_tag[] = "result";
  char tun_tag[] = "tun";
  ASSERT_TRUE(vmConnect(handle_, result_tag, tun_tag, 77, result_callback, tun_write_callback, nullptr));
  auto connect = worker_.next_request(5s);
  ASSERT_TRUE(connect.has_value());
  const auto* c = std::get_if<task::Connect>(&*connect);
  ASSERT_NE(c, nullptr) << vmsdk::task_name(*connect);
  EXPECT_EQ(c->user_data, result_tag);
  EXPECT_EQ(c->callback, &result_callback);

  ASSERT_TRUE(vmDisconnect(handle_, kTag, status_callback));
  auto disconnect = worker_.next_request(5s);
  ASSERT_TRUE(disconnect.has_value());
  const auto* d = std::get_if<task::Disconnect>(&*disconnect);
  ASSERT_NE(d, nullptr) << vmsdk::task_name(*disconnect);
  EXPECT_EQ(d->user_data, kTag);
  EXPECT_EQ(d->callback, &status_callback);
}

TEST_F(PostingTest, PoisonedLastErrorLockStillPostsAndReadsAsNoText) {
  set_error(*sdk_, "kept");
  sdk_->last_error_record()->poison_for_testing();
  EXPECT_EQ(get_error(handle_), std::nullopt);
  EXPECT_TRUE(vmSetDeviceKey(handle_, "k"));
  auto item = worker_.next_request(5s);
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(std::holds_alternative<task::SetDeviceKey>(*item));
}

TEST(NullHandle, EveryFunctionFailsWithoutTouchingAnything) {
  const std::vector<const char*> fine(5, "fine");
  for (const auto& c : post_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call(nullptr, fine));
  }
  EXPECT_FALSE(vmConnect(nullptr, nullptr, nullptr, 0, result_callback, tun_write_callback, error_report_callback));
  EXPECT_FALSE(vmDisconnect(nullptr, nullptr, status_callback));
  EXPECT_FALSE(vmSetTunWritePassEnd(nullptr, true));
  EXPECT_EQ(vmGetError(nullptr), nullptr);
  const std::uint8_t packet[20] = {0x45};
  EXPECT_EQ(vmBlockTunWrite(nullptr, packet, sizeof packet), -1);
  EXPECT_TRUE(vmDestorySDK(nullptr));
}

TEST(NullHandle, TheBatchEntryRefusesANullArgumentAndWritesNothing) {
  auto sdk = make_sdk();
  const std::uint8_t packet[20] = {0x45};
  const std::uint8_t* const packets[1] = {packet};
  const std::uint32_t lengths[1] = {sizeof packet};
  struct Case {
    const char* name;
    VmSdk* handle;
    const std::uint8_t* const* packets;
    const std::uint32_t* lengths;
    bool results;
  };
  const Case cases[] = {
      {"handle", nullptr, packets, lengths, true},
      {"packets", handle_of(*sdk), nullptr, lengths, true},
      {"lengths", handle_of(*sdk), packets, nullptr, true},
      {"results", handle_of(*sdk), packets, lengths, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t results[1] = {77};
    EXPECT_EQ(vmBlockTunWriteBatch(c.handle, c.packets, c.lengths, 1, c.results ? results : nullptr), -1);
    EXPECT_EQ(results[0], 77);
  }
  std::int32_t results[1] = {77};
  EXPECT_EQ(vmBlockTunWriteBatch(handle_of(*sdk), packets, lengths, 0, results), 0);
  EXPECT_EQ(results[0], 77);
  EXPECT_EQ(vmBlockTunWriteBatch(handle_of(*sdk), packets, lengths, 1, results), 1);
  EXPECT_EQ(results[0], -8) << "no session";
}

// ---- The last-error text

TEST(LastError, CopiesAreEqualAndSeparatelyAllocated) {
  auto sdk = make_sdk();
  VmSdk* h = handle_of(*sdk);
  EXPECT_EQ(vmGetError(h), nullptr) << "empty at creation";
  set_error(*sdk, "服务器连接失败");
  char* first = vmGetError(h);
  char* second = vmGetError(h);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, "服务器连接失败");
  EXPECT_STREQ(first, second);
  std::free(first);
  std::free(second);
}

TEST(LastError, TextHoldingANulByteReadsAsNone) {
  auto sdk = make_sdk();
  set_error(*sdk, std::string("half\0half", 9));
  EXPECT_EQ(vmGetError(handle_of(*sdk)), nullptr);
}

TEST(LastError, EmptiedByEveryAcceptedPostIncludingConnect) {
  auto sdk = make_sdk();
  VmSdk* h = handle_of(*sdk);
  set_error(*sdk, "x");
  EXPECT_TRUE(vmConnect(h, kTag, kTag, 0, result_callback, tun_write_callback, nullptr));
  EXPECT_EQ(get_error(h), std::nullopt);
  set_error(*sdk, "y");
  EXPECT_TRUE(vmDisconnect(h, kTag, status_callback));
  EXPECT_EQ(get_error(h), std::nullopt);
  set_error(*sdk, "z");
  EXPECT_TRUE(vmDestorySDK(h));
  EXPECT_EQ(get_error(h), "z") << "Destroy leaves the text alone";
}

// ---- After the stop

TEST(AfterDestroy, ThreadsGoWhileTheHandleStaysUsable) {
  // vmCreateSDK runs the account-API worker, kept on loopback by loopback_only.cpp.
  const auto threads_before = thread_ids();
  VmSdk* h = keep(vmCreateSDK("linux", "host", "uuid", "1.0", true, nullptr, nullptr));
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(new_threads(threads_before).empty());
  const int fd = object_of(h).socket_fd();
  // The account-API worker's first fetch fails (the tests' service address refuses) and says so
  // in the text; only after that is the text the test's own.
  ASSERT_TRUE(wait_until([&] { return get_error(h) == "API Init Error"; }, 10s))
      << get_error(h).value_or("(no text)");
  set_error(object_of(h), "before the stop");

  EXPECT_TRUE(vmDestorySDK(h));
  ASSERT_TRUE(object_of(h).wait_released(10s));
  EXPECT_TRUE(wait_until([&] { return new_threads(threads_before).empty(); }, 5s))
      << "threads left: " << new_threads(threads_before).size();

  EXPECT_EQ(get_error(h), "before the stop");
  EXPECT_FALSE(vmLogin(h, "u", "p", "", "", kTag, result_callback));
  EXPECT_EQ(get_error(h), std::nullopt) << "the refused post still emptied the text";
  const std::vector<const char*> fine(5, "fine");
  for (const auto& c : post_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call(h, fine));
  }
  EXPECT_FALSE(vmConnect(h, kTag, kTag, 0, result_callback, tun_write_callback, nullptr));
  EXPECT_FALSE(vmDisconnect(h, kTag, status_callback));
  const std::uint8_t packet[20] = {0x45};
  EXPECT_EQ(vmBlockTunWrite(h, packet, sizeof packet), -8);
  EXPECT_EQ(vmBlockTunWrite(h, nullptr, 20), -1);
  EXPECT_TRUE(vmDestorySDK(h));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(object_of(h).socket_fd(), -1) << "a stopped object keeps no socket";
}

// The host makes one handle per window for its whole life; a stopped handle holds no socket,
// no readiness poll and nothing of its runtime, so descriptors stay flat over many windows.
TEST(AfterDestroy, ManyHandlesLeaveNoDescriptorBehind) {
  constexpr int kCycles = 48;
  // Compared as sets: a detached thread of an earlier test may still close one of its own.
  const std::set<int> before = open_fds();
  const auto added = [&] {
    std::vector<int> fds;
    for (int fd : open_fds()) {
      if (!before.count(fd)) fds.push_back(fd);
    }
    return fds;
  };
  std::vector<VmSdk*> handles;
  for (int i = 0; i < kCycles; ++i) {
    VmSdk* h = keep(vmCreateSDK("linux", "host", "uuid", "1.0", true, nullptr, nullptr));
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(added().empty()) << "the handle's socket and poll";
    EXPECT_TRUE(vmDestorySDK(h));
    handles.push_back(h);
  }
  for (VmSdk* h : handles) EXPECT_TRUE(object_of(h).wait_released(30s));
  EXPECT_TRUE(wait_until([&] { return added().empty(); }, 10s))
      << added().size() << " descriptors left after " << kCycles << " handles";
  // Each handle still answers as the header says.
  const std::uint8_t packet[20] = {0x45};
  for (VmSdk* h : handles) {
    EXPECT_EQ(vmBlockTunWrite(h, packet, sizeof packet), -8);
    EXPECT_FALSE(vmSetDeviceKey(h, "k"));
    EXPECT_FALSE(vmSetTunWritePassEnd(h, true));
    EXPECT_TRUE(vmDestorySDK(h));
  }
  EXPECT_TRUE(added().empty());
  EXPECT_LE(open_fds().size(), before.size());
}

// The threads of many handles go as their descriptors do: the process is back to the threads it
// had before the first one was made.
TEST(AfterDestroy, ManyHandlesLeaveNoThreadBehind) {
  constexpr int kCycles = 48;
  const auto before = thread_ids();
  std::vector<VmSdk*> handles;
  for (int i = 0; i < kCycles; ++i) {
    VmSdk* h = keep(vmCreateSDK("linux", "host", "uuid", "1.0", true, nullptr, nullptr));
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(vmDestorySDK(h));
    handles.push_back(h);
  }
  for (VmSdk* h : handles) EXPECT_TRUE(object_of(h).wait_released(30s));
  EXPECT_TRUE(wait_until([&] { return new_threads(before).empty(); }, 10s))
      << new_threads(before).size() << " threads left after " << kCycles << " handles";
}

// What the heap holds right now, as the allocator in use counts it.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The host makes one handle per window and keeps every one for its life, so what a destroyed
// handle still holds once its threads are gone is paid for every window ever opened: a few
// hundred bytes, not the uplink's buffers, caches and tables. Each handle here had a session and
// sent through both uplink entries before it was destroyed, so every lazily made buffer existed.
TEST(AfterDestroy, ADestroyedHandleKeepsAFewHundredBytes) {
  EXPECT_LE(sizeof(SDK), 128u) << "the handle proper is a few words";
  constexpr int kHandles = 200;
  constexpr std::size_t kBoundPerHandle = 1024;
  // A sink for the datagrams, so that the sends succeed.
  const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sink, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // UDP 10.0.0.2:40000 -> 10.0.0.3:443: the rule table sends it past the server-name cache.
  const std::uint8_t udp[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 3, 0x9c, 0x40, 0x01, 0xbb, 0, 8};
  const auto use = [&](VmSdk* h) {
    {
      auto info = object_of(h).send_info()->write();
      ASSERT_TRUE(info.has_value());
      (*info)->key.assign(32, 0xA0);
      (*info)->nonce.assign(12, 0x10);
      (*info)->algorithm = "chacha20";
      (*info)->address = vmsdk::inner::Endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), ntohs(address.sin_port));
      (*info)->ssid = 7;
    }
    **object_of(h).qos_table()->write() = vmsdk::QosTable::from_str("domain-2:*.example.com\nudp-3:443");
    EXPECT_GT(vmBlockTunWrite(h, udp, sizeof udp), 0);
    const std::uint8_t* packets[2] = {udp, udp};
    const std::uint32_t lengths[2] = {sizeof udp, sizeof udp};
    std::int32_t results[2] = {};
    EXPECT_EQ(vmBlockTunWriteBatch(h, packets, lengths, 2, results), 2);
    EXPECT_GT(results[0], 0);
  };
  const auto threads_before = thread_ids();
  const auto cycle = [&](int count) {
    std::vector<VmSdk*> handles;
    for (int i = 0; i < count; ++i) {
      // The runtime keeps its thread per processor; only the account API is left out.
      SdkSettings settings;
      settings.worker = vmsdk::run_failing_worker;
      // The engine sees Destroy at its next pass instead of after a whole wait for datagrams.
      settings.inner.poll_timeout = 1ms;
      auto sdk = make_sdk(std::move(settings));
      if (!sdk) return handles;
      VmSdk* h = handle_of(*sdk.release());
      use(h);
      EXPECT_TRUE(vmDestorySDK(h));
      handles.push_back(h);
      // One window after the other, as the host serves them.
      EXPECT_TRUE(object_of(h).wait_released(30s));
    }
    // A thread reports its end just before it returns; its last frees come with its exit.
    EXPECT_TRUE(wait_until([&] { return new_threads(threads_before).empty(); }, 10s));
    return handles;
  };
  // The first handles make what the process keeps once for all (loggers, the cipher library's
  // tables, the reactor's statics): not the handles' to pay.
  for (VmSdk* h : cycle(4)) keep(h);
  auto& kept = kept_handles();
  kept.reserve(kept.size() + kHandles);

  const std::size_t before = heap_in_use();
  const auto handles = cycle(kHandles);
  ASSERT_EQ(handles.size(), static_cast<std::size_t>(kHandles));
  for (VmSdk* h : handles) keep(h);
  const std::size_t after = heap_in_use();
  const std::size_t per_handle = after > before ? (after - before) / kHandles : 0;
  RecordProperty("bytes_per_destroyed_handle", static_cast<int>(per_handle));
  EXPECT_LT(per_handle, kBoundPerHandle) << per_handle << " bytes kept per destroyed handle";
  // Each still answers as the header says.
  for (VmSdk* h : handles) {
    EXPECT_EQ(vmBlockTunWrite(h, udp, sizeof udp), -8);
    EXPECT_FALSE(vmSetDeviceKey(h, "k"));
  }
  ::close(sink);
}

TEST(AfterDestroy, DestroyThatCannotBeQueuedThrowsNothingAndCanBeRepeated) {
  auto sdk = make_sdk();
  VmSdk* h = handle_of(*sdk);
  bool refused = false;
  bool threw = false;
  bool answered = false;
  {
    testing_support::FailAllocations no_memory;
    // A short text needs no memory of its own; the queue needs a new block now and then, and a
    // post that cannot have it is refused. The queue's end then stays where it needs that block.
    for (int i = 0; i < 1000 && !refused; ++i) refused = !vmSetDeviceKey(h, "k");
    if (refused) {
      try {
        answered = vmDestorySDK(h);
      } catch (...) {
        threw = true;
      }
    }
  }
  ASSERT_TRUE(refused) << "no post needed memory";
  EXPECT_FALSE(threw) << "an exception crossed the C interface";
  EXPECT_TRUE(answered);
  EXPECT_TRUE(vmDestorySDK(h));
  EXPECT_TRUE(sdk->wait_released(10s)) << "the second call stopped the threads";
}

std::vector<Answer> answers_tagged(const std::string& prefix) {
  std::vector<Answer> out;
  for (auto& a : g_answers.all()) {
    if (a.tag.rfind(prefix, 0) == 0) out.push_back(a);
  }
  return out;
}

// Tags that live as long as the process (user_data must outlive the callback).
const char* tag_text(const std::string& text) {
  static std::mutex mutex;
  static std::deque<std::string> texts;
  std::lock_guard lock(mutex);
  texts.push_back(text);
  return texts.back().c_str();
}
void* tag(const std::string& text) { return const_cast<char*>(tag_text(text)); }

TEST(AfterDestroy, EveryAcceptedPostIsAnsweredOnce) {
  g_answers.clear();
  auto sdk = make_sdk();
  VmSdk* h = handle_of(*sdk);
  std::size_t accepted = 0;
  for (int i = 0; i < 60; ++i) {
    if (vmCheckSecret(h, "u", "s", tag("race-" + std::to_string(i)), result_callback)) ++accepted;
  }
  EXPECT_TRUE(vmDestorySDK(h));
  for (int i = 60; i < 70; ++i) {
    EXPECT_FALSE(vmCheckSecret(h, "u", "s", tag("race-" + std::to_string(i)), result_callback));
  }
  ASSERT_TRUE(sdk->wait_released(10s));
  auto answers = answers_tagged("race-");
  EXPECT_EQ(accepted, 60u);
  EXPECT_EQ(answers.size(), accepted);
  std::set<std::string> tags;
  for (const auto& a : answers) tags.insert(a.tag);
  EXPECT_EQ(tags.size(), answers.size()) << "no post answered twice";
}

// ---- Callbacks and threads

struct KeepaliveLog {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::vector<std::uint16_t> status;
  std::vector<std::uint64_t> rx, tx;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
};

void keepalive_callback(void* user_data, std::uint64_t rx, std::uint64_t tx, std::uint16_t status) {
  auto* log = static_cast<KeepaliveLog*>(user_data);
  std::lock_guard lock(log->mutex);
  log->at.push_back(std::chrono::steady_clock::now());
  log->status.push_back(status);
  log->rx.push_back(rx);
  log->tx.push_back(tx);
  log->threads.insert(std::this_thread::get_id());
  log->names.insert(current_thread_name());
}

TEST(Callbacks, RunOnSdkThreadsOnly) {
  g_answers.clear();
  KeepaliveLog keepalives;
  auto sdk = make_sdk(fast_settings(), &keepalives, keepalive_callback);
  VmSdk* h = handle_of(*sdk);
  const auto test_thread = std::this_thread::get_id();
  ASSERT_TRUE(vmGetAuthentication(h, "u", tag("threads-auth"), result_callback));
  ASSERT_TRUE(vmLogin(h, "u", "p", "", "", tag("threads-login"), result_callback));
  ASSERT_TRUE(vmCheckSecret(h, "u", "s", tag("threads-secret"), result_callback));
  ASSERT_TRUE(vmSignup(h, "g", "p", "pw", "n", "c", tag("threads-signup"), status_callback));
  ASSERT_TRUE(vmConnect(h, tag("threads-connect"), nullptr, 0, result_callback, tun_write_callback, nullptr));
  ASSERT_TRUE(vmDisconnect(h, tag("threads-disconnect"), status_callback));
  ASSERT_TRUE(wait_until([&] { return answers_tagged("threads-").size() >= 6; }, 10s));
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(keepalives.mutex);
        return keepalives.at.size() >= 3;
      },
      10s));

  std::map<std::string, Answer> by_tag;
  for (const auto& a : answers_tagged("threads-")) by_tag[a.tag] = a;
  ASSERT_EQ(by_tag.size(), 6u);
  for (const auto& [t, a] : by_tag) {
    SCOPED_TRACE(t);
    EXPECT_NE(a.thread, test_thread);
    EXPECT_EQ(a.thread_name, "client-http-thr") << "the runtime's name cut to 15 bytes";
    EXPECT_EQ(a.length, 0u) << "a failure delivery";
  }
  EXPECT_FALSE(by_tag["threads-auth"].has_text) << "the authentication failure carries no text";
  EXPECT_TRUE(by_tag["threads-login"].has_text);
  EXPECT_EQ(by_tag["threads-login"].text, "");
  EXPECT_FALSE(by_tag["threads-signup"].status);
  EXPECT_TRUE(by_tag["threads-disconnect"].status) << "the tunnel was closed before the worker got it";

  std::lock_guard lock(keepalives.mutex);
  ASSERT_FALSE(keepalives.threads.empty());
  EXPECT_EQ(keepalives.threads.count(test_thread), 0u);
  EXPECT_EQ(keepalives.threads.size(), 1u) << "one engine thread";
  EXPECT_EQ(keepalives.names.count("client-http-thr"), 0u) << "keep-alives come from the engine thread";
}

TEST(Callbacks, KeepaliveReportsComeOncePerPeriod) {
  KeepaliveLog keepalives;
  vmsdk::ManualClock clock;
  RecordingWorker worker;
  SdkSettings s = fast_settings();
  s.clock = &clock;
  s.worker = worker.fn();
  auto sdk = make_sdk(std::move(s), &keepalives, keepalive_callback);
  VmSdk* h = handle_of(*sdk);
  auto reports = [&] {
    std::lock_guard lock(keepalives.mutex);
    return keepalives.at.size();
  };
  // Each pass polls the session (and so reports) before it takes a message: once a marker has
  // reached the worker, every report due before it was posted has been made.
  auto pass = [&] {
    ASSERT_TRUE(vmSetDeviceKey(h, "marker"));
    auto item = worker.next_request(10s);
    ASSERT_TRUE(item && std::holds_alternative<task::SetDeviceKey>(*item));
  };

  // 100 ms period: the first report waits one whole period, and none comes twice in one.
  clock.advance(99ms);
  pass();
  EXPECT_EQ(reports(), 0u) << "the first report waits one period";
  for (std::size_t n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    clock.advance(1ms);  // a whole period since the start or the last report
    ASSERT_TRUE(wait_until([&] { return reports() >= n; }, 10s));
    clock.advance(99ms);
    pass();
    EXPECT_EQ(reports(), n) << "never two within one period";
  }
  std::lock_guard lock(keepalives.mutex);
  for (std::size_t i = 0; i < keepalives.status.size(); ++i) {
    EXPECT_EQ(keepalives.status[i], 0) << "Idle";
    EXPECT_EQ(keepalives.rx[i], 0u);
    EXPECT_EQ(keepalives.tx[i], 0u);
  }
}

TEST(Callbacks, ConcurrentPostersAreEachAnsweredAndKeepTheirOrder) {
  RecordingWorker worker;
  SdkSettings s = fast_settings();
  s.worker = worker.fn();
  auto sdk = make_sdk(std::move(s));
  VmSdk* h = handle_of(*sdk);
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  std::atomic<int> accepted{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string user = std::to_string(t) + ":" + std::to_string(i);
        if (vmCheckSecret(h, user.c_str(), "s", kTag, result_callback)) ++accepted;
        if (i % 10 == 0) {
          char* e = vmGetError(h);  // readers race the posters' emptying
          std::free(e);
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(accepted.load(), kThreads * kEach);

  std::map<int, int> last_seen;
  int received = 0;
  while (received < kThreads * kEach) {
    auto item = worker.next_request(10s);
    ASSERT_TRUE(item.has_value()) << "after " << received;
    const auto* check = std::get_if<task::CheckSecret>(&*item);
    ASSERT_NE(check, nullptr);
    const auto colon = check->username.find(':');
    const int t = std::stoi(check->username.substr(0, colon));
    const int i = std::stoi(check->username.substr(colon + 1));
    auto it = last_seen.find(t);
    if (it != last_seen.end()) {
      EXPECT_EQ(i, it->second + 1) << "thread " << t;
    } else {
      EXPECT_EQ(i, 0);
    }
    last_seen[t] = i;
    ++received;
  }
}

TEST(Callbacks, ItemThatDoesNotFitTheWorkerQueueIsAnsweredAtOnce) {
  g_answers.clear();
  RecordingWorker worker;
  worker.hold(true);
  SdkSettings s = fast_settings();
  s.worker = worker.fn();
  s.worker_queue_capacity = 8;
  s.runtime_threads = 1;
  auto sdk = make_sdk(std::move(s));
  VmSdk* h = handle_of(*sdk);
  // Let the worker go before the object is stopped, whatever the checks below find.
  struct Release {
    RecordingWorker& worker;
    ~Release() { worker.hold(false); }
  } release{worker};
  // FetchErrorCodes and 7 requests fill the queue; the other 5 are answered by the engine.
  std::vector<void*> tags_used;
  for (int i = 0; i < 12; ++i) {
    tags_used.push_back(tag("full-" + std::to_string(i)));
    ASSERT_TRUE(vmSendResetPasswordCode(h, "u", tags_used.back(), status_callback));
  }
  ASSERT_TRUE(wait_until([&] { return answers_tagged("full-").size() >= 5; }, 10s));
  // One more that cannot fit, answered the same way: with one runtime thread the answers run in
  // the order they were made, so none of the first twelve can come after it.
  ASSERT_TRUE(vmSendResetPasswordCode(h, "u", tag("marker-full"), status_callback));
  ASSERT_TRUE(wait_until([&] { return !answers_tagged("marker-full").empty(); }, 10s));
  auto answers = answers_tagged("full-");
  ASSERT_EQ(answers.size(), 5u);
  std::set<std::string> tags;
  for (const auto& a : answers) {
    EXPECT_FALSE(a.status);
    EXPECT_EQ(a.thread_name, "client-http-thr");
    tags.insert(a.tag);
  }
  EXPECT_EQ(tags, (std::set<std::string>{"full-7", "full-8", "full-9", "full-10", "full-11"}));
  // A Disconnect that cannot fit has closed the tunnel all the same, and its answer says so.
  ASSERT_TRUE(vmDisconnect(h, tag("disconnect-full"), status_callback));
  ASSERT_TRUE(wait_until([&] { return !answers_tagged("disconnect-full").empty(); }, 10s));
  const auto disconnected = answers_tagged("disconnect-full");
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_TRUE(disconnected[0].status);
  EXPECT_EQ(disconnected[0].thread_name, "client-http-thr");

  worker.hold(false);
  auto first = worker.next(5s);
  ASSERT_TRUE(first && std::holds_alternative<task::FetchErrorCodes>(*first));
  for (int i = 0; i < 7; ++i) {
    auto item = worker.next(5s);
    ASSERT_TRUE(item && std::holds_alternative<task::ResetPasswordCodeSend>(*item));
    EXPECT_EQ(std::get<task::ResetPasswordCodeSend>(*item).user_data, tags_used[static_cast<std::size_t>(i)]);
  }
}

// ---- Start-up

TEST(StartUp, FetchErrorCodesIsTheWorkersFirstItem) {
  RecordingWorker worker;
  SdkSettings s = fast_settings();
  s.worker = worker.fn();
  auto sdk = make_sdk(std::move(s));
  ASSERT_TRUE(vmGetAuthentication(handle_of(*sdk), "u", kTag, result_callback));
  auto first = worker.next(5s);
  auto second = worker.next(5s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<task::FetchErrorCodes>(*first));
  EXPECT_TRUE(std::holds_alternative<task::GetAuthentication>(*second));
}

TEST(StartUp, BadDeviceTextStartsNothingAndLeavesNoDescriptor) {
  const auto threads_before = thread_ids();
  const auto fds_before = open_fds();
  struct Case {
    const char* what;
    const char *platform, *device, *uuid, *version;
  };
  const Case cases[] = {
      {"device name not UTF-8", "linux", "host\xff", "u", "1"},
      {"platform null", nullptr, "host", "u", "1"},
      {"uuid overlong", "linux", "host", "\xc0\x80", "1"},
      {"version truncated", "linux", "host", "u", "1\xe4\xb8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vmCreateSDK(c.platform, c.device, c.uuid, c.version, true, nullptr, nullptr), nullptr);
    auto direct = SDK::init(c.platform, c.device, c.uuid, c.version, true, nullptr, nullptr, fast_settings());
    ASSERT_FALSE(direct.has_value());
  }
  EXPECT_TRUE(new_threads(threads_before).empty());
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(StartUp, FailureTextsNameTheText) {
  struct Case {
    const char *platform, *device, *uuid, *version, *prefix;
  };
  const Case cases[] = {
      {"\xff", "d", "u", "v", "platform string error: "},
      {"p", "\xff", "u", "v", "device name error: "},
      {"p", "d", "\xff", "v", "uuid error: "},
      {"p", "d", "u", "\xff", "client_version error: "},
  };
  for (const auto& c : cases) {
    auto sdk = SDK::init(c.platform, c.device, c.uuid, c.version, true, nullptr, nullptr, fast_settings());
    ASSERT_FALSE(sdk.has_value());
    EXPECT_EQ(sdk.error().kind(), vmsdk::Error::Kind::BadText);
    EXPECT_EQ(sdk.error().text().rfind(c.prefix, 0), 0u) << sdk.error();
  }
}

TEST(StartUp, FailureTextsSayWhereTheUtf8FaultIs) {
  struct Case {
    const char *platform, *device, *uuid, *version, *text;
  };
  // A lead whose sequence would run past the end reads as cut short even when a byte after it
  // could not continue it ("a\xe4A").
  const Case cases[] = {
      {nullptr, "d", "u", "v", "platform string error: null pointer"},
      {"p", nullptr, "u", "v", "device name error: null pointer"},
      {"p", "d", nullptr, "v", "uuid error: null pointer"},
      {"p", "d", "u", nullptr, "client_version error: null pointer"},
      {"p", "host\xff", "u", "v", "device name error: invalid utf-8 sequence from index 4"},
      {"p", "d", "\xc0\x80", "v", "uuid error: invalid utf-8 sequence from index 0"},
      {"p", "d", "u", "1\xe4\xb8", "client_version error: incomplete utf-8 byte sequence from index 1"},
      {"p", "a\xe4" "A", "u", "v", "device name error: incomplete utf-8 byte sequence from index 1"},
      {"p", "a\xe4" "AB", "u", "v", "device name error: invalid utf-8 sequence from index 1"},
      {"\xed\xa0\x80", "d", "u", "v", "platform string error: invalid utf-8 sequence from index 0"},
      {"\xf4\x90\x80\x80", "d", "u", "v", "platform string error: invalid utf-8 sequence from index 0"},
      {"\xf0\x9f\x98", "d", "u", "v", "platform string error: incomplete utf-8 byte sequence from index 0"},
      {"p", "\xf5", "u", "v", "device name error: invalid utf-8 sequence from index 0"},
      {"p", "\x80", "u", "v", "device name error: invalid utf-8 sequence from index 0"},
      {"p", "\xc3\xa9\xff", "u", "v", "device name error: invalid utf-8 sequence from index 2"},
      {"p", "\xe0\x80\x80", "u", "v", "device name error: invalid utf-8 sequence from index 0"},
      {"p", "ab\xc3", "u", "v", "device name error: incomplete utf-8 byte sequence from index 2"},
      {"p", "\xe0\x9f", "u", "v", "device name error: incomplete utf-8 byte sequence from index 0"},
      {"p", "\xf4", "u", "v", "device name error: incomplete utf-8 byte sequence from index 0"},
      {"p", "\xe2\x82\xac\xe2\x82", "u", "v", "device name error: incomplete utf-8 byte sequence from index 3"},
      {"p", "\xf0\x9f\x98\x80z\xc1\xbf", "u", "v", "device name error: invalid utf-8 sequence from index 5"},
      // The first bad text decides.
      {"\xff", "\xff", "\xff", "\xff", "platform string error: invalid utf-8 sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sdk = SDK::init(c.platform, c.device, c.uuid, c.version, true, nullptr, nullptr, fast_settings());
    ASSERT_FALSE(sdk.has_value());
    EXPECT_EQ(sdk.error().kind(), vmsdk::Error::Kind::BadText);
    EXPECT_EQ(sdk.error().text(), c.text);
  }
}

TEST(StartUp, TwoObjectsHaveTheirOwnPortsAndErrorTexts) {
  auto a = make_sdk();
  auto b = make_sdk();
  EXPECT_NE(a->local_port(), 0);
  EXPECT_NE(a->local_port(), b->local_port());
  set_error(*a, "only a");
  EXPECT_EQ(get_error(handle_of(*a)), "only a");
  EXPECT_EQ(get_error(handle_of(*b)), std::nullopt);
}

TEST(StartUp, EveryNewDescriptorIsCloseOnExec) {
  const auto before = open_fds();
  auto sdk = make_sdk();
  const auto after = open_fds();
  std::vector<int> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  EXPECT_GE(added.size(), 3u) << "the socket, its duplicate and the engine's poll at least";
  for (int fd : added) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed again meanwhile
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_TRUE(::fcntl(sdk->socket_fd(), F_GETFL) & O_NONBLOCK);
}

// The engine's socket keeps a fast download's datagrams while a pass is busy; only root may ask
// past the system's limit (the daemon runs as root).
TEST(StartUp, TheTunnelSocketHoldsFourMebibytesAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can pass the system's limit";
  auto sdk = make_sdk();
  int granted = 0;
  socklen_t length = sizeof granted;
  ASSERT_EQ(::getsockopt(sdk->socket_fd(), SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
  EXPECT_GE(granted, 4 << 20);
}

TEST(StartUp, RuntimeThreadsCarryTheirNameCutTo15Bytes) {
  const auto count_named = [] { return thread_names().count("client-http-thr"); };
  const auto before = count_named();
  SdkSettings s = fast_settings();
  s.runtime_threads = 3;
  auto sdk = make_sdk(std::move(s));
  EXPECT_TRUE(wait_until([&] { return count_named() == before + 3; }, 5s)) << count_named();
  sdk.reset();
  EXPECT_TRUE(wait_until([&] { return count_named() == before; }, 5s));
}

TEST(Message, TagNumbersFollowTheVariants) {
  using namespace vmsdk;
  const std::vector<std::pair<Message, std::pair<int, const char*>>> rows = {
      {message::TxBytes{}, {0, "TxBytes"}},
      {message::GetAuthentication{}, {5, "GetAuthentication"}},
      {message::Login{}, {6, "Login"}},
      {message::CheckSecret{}, {7, "CheckSecret"}},
      {message::Connect{}, {9, "Connect"}},
      {message::Disconnect{}, {10, "Disconnect"}},
      {message::SignupCodeSend{}, {11, "SignupCodeSend"}},
      {message::SignupCodeCheck{}, {12, "SignupCodeCheck"}},
      {message::Signup{}, {13, "Signup"}},
      {message::ResetPasswordCodeSend{}, {14, "ResetPasswordCodeSend"}},
      {message::ResetPasswordCodeCheck{}, {15, "ResetPasswordCodeCheck"}},
      {message::NewPasswordSet{}, {16, "NewPasswordSet"}},
      {message::SetDeviceKey{}, {17, "SetDeviceKey"}},
      {message::Destroy{}, {20, "Destroy"}},
  };
  ASSERT_EQ(rows.size(), std::variant_size_v<Message>);
  for (const auto& [m, expected] : rows) {
    EXPECT_EQ(message_tag(m), expected.first);
    EXPECT_STREQ(message_name(m), expected.second);
  }
}

}  // namespace
