// The tunnel engine thread. First its event hooks one by one, driven from the test thread with a
// manual clock; then the whole road through vmsdk.h against a real access server on loopback:
// connect, registration, Connected, downlink data, disconnect, keepalive loss and the throttled
// reconnection, registration timeout and refusal, destroy.
#include "vmsdk.h"

#include "session_shell.hpp"
#include "common/channel.hpp"
#include "sdk/engine_thread.hpp"
#include "sdk/message.hpp"
#include "common/runtime.hpp"
#include "sdk/sdk.hpp"
#include "common/settings.hpp"
#include "work_items.hpp"
#include "worker/worker.hpp"

#include "telvo_protocol/common/log.hpp"
#include "testing/access_server.hpp"
#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::wait_until;

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using testing_support::AccessServer;
using testing_support::AccessServerConfig;
using testing_support::RegisterMode;
using vmsdk::Engine;
using vmsdk::InnerTaskContent;
using vmsdk::InnerTaskResult;
using vmsdk::IpNetwork;
using vmsdk::Message;
using vmsdk::RegistrationInfo;
namespace fk = telvo_protocol::frame_kind;
namespace inner = vmsdk::inner;
namespace message = vmsdk::message;
namespace result = vmsdk::task_result;
namespace task = vmsdk::task;

// How long a case waits for what the engine's threads do next: long enough for a ThreadSanitizer
// build on a loaded machine of two cores; only a broken engine waits this long.
constexpr auto kWait = std::chrono::seconds(30);

constexpr std::uint64_t kSsid = 0x0102030405060708ULL;
constexpr std::uint64_t kReportValue = 0xFEEDFACECAFEBEEFULL;
// Access servers issue 64-byte registration tokens.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

RegistrationInfo make_record(const std::string& qos_version = "qos-1") {
  RegistrationInfo r;
  r.sessionid = kSsid;
  r.session = kToken;
  r.algorithm = "chacha20";
  r.tkey = bytes(32, 0x10);
  r.nonce = bytes(12, 0xA0);
  r.pop.CTN = make_address("127.0.0.1");
  r.pop.CUN = make_address("127.0.0.2");
  r.pop.CMN = make_address("127.0.0.3");
  r.ipinfo.ISP = "CTN";
  r.ipinfo.IP = make_address("192.0.2.7");
  r.qos = "rules text";
  r.qos_version = qos_version;
  return r;
}

// What the error-report callback saw.
struct Report {
  std::uint64_t value;
  std::string reason;
  std::uint32_t length;
  std::thread::id thread;
};

struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Report> all;
};
Reports g_reports;

void error_report(std::uint64_t value, const char* reason, std::uint32_t length) {
  std::lock_guard lock(g_reports.mutex);
  g_reports.all.push_back(Report{value, std::string(reason), length, std::this_thread::get_id()});
  g_reports.changed.notify_all();
}

std::vector<Report> take_reports() {
  std::lock_guard lock(g_reports.mutex);
  return std::exchange(g_reports.all, {});
}

bool wait_reports(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_reports.mutex);
  return g_reports.changed.wait_for(lock, timeout, [&] { return g_reports.all.size() >= n; });
}


// ---- The hooks, one at a time

// One engine with its queues, fed and read by the test. The socket is real (the session engine
// polls it) but nobody sends to it.
class EngineRig {
 public:
  explicit EngineRig(bool is_en = true, std::size_t worker_capacity = 128) {
    settings_.clock = &clock_;
    settings_.inner.poll_timeout = 0ms;
    settings_.inner.pop_port = 9;
    settings_.worker_queue_capacity = worker_capacity;
    records_.last_error = vmsdk::make_shared_record<std::string>();
    records_.send_info = vmsdk::make_shared_record<inner::UdpSendInfo>();
    records_.qos = vmsdk::make_shared_record<vmsdk::QosTable>();
    records_.disable_routes = vmsdk::make_shared_record<vmsdk::DisableRoutesSet>();
    records_.wanted = std::make_shared<vmsdk::WantedSession>();

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    auto session = inner::Inner::create(fd, records_.send_info, nullptr, nullptr, clock_, settings_.inner);
    EXPECT_TRUE(session.has_value());

    auto [message_sender, message_receiver] = vmsdk::make_channel<Message>(0);
    auto [task_sender, task_receiver] = vmsdk::make_channel<InnerTaskContent>(worker_capacity);
    auto [result_sender, result_receiver] = vmsdk::make_channel<InnerTaskResult>(worker_capacity);
    messages_ = std::move(message_sender);
    tasks_ = std::move(task_receiver);
    results_ = std::move(result_sender);
    engine_.emplace(std::move(*session), std::move(message_receiver), std::move(task_sender),
                    std::move(result_receiver), records_, is_en, nullptr, settings_);
  }

  Engine& engine() { return *engine_; }
  vmsdk::ManualClock& clock() { return clock_; }
  vmsdk::EngineRecords& records() { return records_; }

  // Every work item the engine has queued so far.
  std::vector<InnerTaskContent> drain_tasks() {
    std::vector<InnerTaskContent> out;
    while (auto item = tasks_.try_receive()) out.push_back(std::move(*item));
    return out;
  }
  std::size_t count_tasks(std::size_t index) {
    std::size_t n = 0;
    for (const auto& item : drain_tasks()) n += item.index() == index;
    return n;
  }
  void keepalive_lost() { engine_->on_run_error(inner::RunError::Kind::OverKeepalive); }
  std::string last_error() { return **records_.last_error->read(); }
  vmsdk::Sender<Message>& messages() { return messages_; }
  vmsdk::Sender<InnerTaskResult>& results() { return results_; }
  vmsdk::Receiver<InnerTaskContent>& tasks() { return tasks_; }

 private:
  vmsdk::ManualClock clock_;
  vmsdk::SdkSettings settings_;
  vmsdk::EngineRecords records_;
  vmsdk::Sender<Message> messages_;
  vmsdk::Receiver<InnerTaskContent> tasks_;
  vmsdk::Sender<InnerTaskResult> results_;
  std::optional<Engine> engine_;
};

constexpr std::size_t kReconnectIndex = 1;  // task::Reconnect in InnerTaskContent

void connect(EngineRig& rig, VmErrorReportCallback report = error_report) {
  EXPECT_TRUE(rig.engine().on_message(message::Connect{nullptr, nullptr, kReportValue, nullptr, nullptr, report}));
}

void set_error_text_marker(EngineRig& rig) { vmsdk::set_last_error(*rig.records().last_error, "marker"); }

TEST(EngineHooks, KeepaliveLossAsksForOneReconnectionPerWindow) {
  EngineRig rig;
  connect(rig);
  rig.engine().on_result(result::Registration{make_record()});
  rig.drain_tasks();
  telvo_protocol::log::ScopedCapture capture;
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 1u);
  EXPECT_TRUE(capture.sink().contains("A reconnection command is sent"));
  rig.clock().advance(30s);
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 0u) << "30 s later the window still holds";
  // The reconnection's outcome clears the window and the request in flight.
  rig.engine().on_result(result::ReconnectFail{});
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 1u);
}

// How long the account worker may spend on one Reconnect item with its default settings.
std::chrono::milliseconds longest_reconnect() { return vmsdk::worker::longest_reconnect(vmsdk::worker::WorkerSettings{}); }
std::chrono::milliseconds outcome_limit() {
  return vmsdk::worker::reconnect_outcome_limit(vmsdk::worker::WorkerSettings{});
}

TEST(EngineHooks, NoSecondReconnectionWhileOneIsUnderWay) {
  EngineRig rig;
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 1u);
  rig.clock().advance(61s);
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 0u) << "the window is over but the first has no outcome yet";
  EXPECT_TRUE(rig.engine().reconnect_under_way());
  rig.clock().advance(outcome_limit() - 61s);
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 1u) << "an outcome that never came stops counting";
}

TEST(EngineHooks, ReconnectionCountsAsUnderWayForAsLongAsTheWorkerMayTry) {
  // 21 attempts whose exchanges each run both 3 s attempts out, and 20 pauses of 3 s.
  EXPECT_EQ(longest_reconnect(), 186s);
  EXPECT_GT(outcome_limit(), longest_reconnect());
  EngineRig rig;
  connect(rig);
  rig.engine().on_result(result::Registration{make_record()});
  rig.drain_tasks();
  rig.keepalive_lost();
  ASSERT_EQ(rig.count_tasks(kReconnectIndex), 1u);
  rig.clock().advance(longest_reconnect());
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 0u) << "the worker may still be on its last attempt";
  EXPECT_TRUE(rig.engine().reconnect_under_way());
}

TEST(EngineHooks, ReconnectionFailureOlderThanTheInstalledRegistrationIsDropped) {
  EngineRig rig;
  connect(rig);
  rig.engine().on_result(result::Registration{make_record()});
  rig.drain_tasks();
  take_reports();
  // A first reconnection outlasts the engine's wait, so a second request queues behind it.
  rig.keepalive_lost();
  rig.clock().advance(outcome_limit());
  rig.keepalive_lost();
  ASSERT_EQ(rig.count_tasks(kReconnectIndex), 2u);
  // The first succeeds; the second is refused by the worker's throttle right after.
  rig.engine().on_result(result::Reregistration{make_record("qos-2")});
  set_error_text_marker(rig);
  telvo_protocol::log::ScopedCapture capture;
  rig.engine().on_result(result::ReconnectFail{});
  EXPECT_TRUE(std::holds_alternative<inner::session::Registering>(rig.engine().session().state()))
      << inner::state_name(rig.engine().session().state());
  EXPECT_TRUE((*rig.records().send_info->read())->has_session()) << "the uplink keeps the new session";
  EXPECT_TRUE(take_reports().empty());
  EXPECT_EQ(rig.last_error(), "marker");
  EXPECT_TRUE(capture.sink().contains("Reconnection failure older than the installed registration is dropped"));

  // A failure of a request made after that registration is the session's own again.
  rig.clock().advance(61s);
  rig.keepalive_lost();
  ASSERT_EQ(rig.count_tasks(kReconnectIndex), 1u);
  rig.engine().on_result(result::ReconnectionError{});
  EXPECT_EQ(inner::session_status(rig.engine().session().state()), 3) << "ReconnectFailed";
  const auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "ReconnectionError");
}

// A rebuilt session's next outage is answered as fast as the first one was, however soon it comes.
TEST(EngineHooks, AReregistrationClearsTheWindow) {
  EngineRig rig;
  connect(rig);
  rig.engine().on_result(result::Registration{make_record()});
  rig.drain_tasks();
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 1u);
  rig.clock().advance(20s);
  rig.engine().on_result(result::Reregistration{make_record()});
  EXPECT_FALSE(rig.engine().last_reconnect_command().has_value());
  EXPECT_FALSE(rig.engine().reconnect_under_way());
  rig.clock().advance(10s);
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 1u) << "a second outage 10 s after the recovery";
  rig.clock().advance(30s);
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 0u) << "one reconnection at a time";
}

TEST(EngineHooks, ConnectOpensTheWindowAndItsRegistrationClosesIt) {
  EngineRig rig;
  connect(rig);
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 0u);
  rig.engine().on_result(result::Registration{make_record()});
  EXPECT_FALSE(rig.engine().last_reconnect_command().has_value());
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 1u);
  EXPECT_FALSE((*rig.records().send_info->read())->has_session()) << "the uplink stops while reconnecting";
}

TEST(EngineHooks, ReconnectThatDoesNotFitIsNotCountedAsUnderWay) {
  EngineRig rig(true, 1);
  ASSERT_TRUE(rig.engine().on_message(message::SetDeviceKey{"fills the queue"}));
  rig.keepalive_lost();
  EXPECT_FALSE(rig.engine().reconnect_under_way());
  rig.drain_tasks();
  rig.clock().advance(61s);
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 1u);
}

TEST(EngineHooks, RegistrationInstallsQosAndRegisters) {
  EngineRig rig;
  connect(rig);
  rig.engine().on_result(result::Registration{make_record("qos-7")});
  EXPECT_EQ(rig.engine().installed_qos_version(), "qos-7");
  EXPECT_EQ((*rig.records().qos->read())->source, "rules text");
  const auto* registering = std::get_if<inner::session::Registering>(&rig.engine().session().state());
  ASSERT_NE(registering, nullptr);
  EXPECT_EQ(registering->ssid, kSsid);
  auto info = rig.records().send_info->read();
  EXPECT_TRUE((*info)->has_session());
  EXPECT_EQ((*info)->address, inner::Endpoint(make_address("127.0.0.1"), 9));
}

TEST(EngineHooks, PoisonedQosTableStillRegisters) {
  EngineRig rig;
  connect(rig);
  rig.records().qos->poison_for_testing();
  rig.engine().on_result(result::Registration{make_record("qos-7")});
  EXPECT_EQ(rig.engine().installed_qos_version(), "");
  EXPECT_TRUE(std::holds_alternative<inner::session::Registering>(rig.engine().session().state()));
}

TEST(EngineHooks, LateResultsAfterDisconnectAreDropped) {
  EngineRig rig;
  connect(rig);
  take_reports();
  ASSERT_TRUE(rig.engine().on_message(message::Disconnect{nullptr, nullptr}));
  const auto dropped = std::vector<InnerTaskResult>{
      result::Registration{make_record()}, result::Reregistration{make_record()}, result::ReconnectionError{},
      result::ReconnectFail{}, result::CheckCausedDisconnect{}};
  for (const auto& r : dropped) rig.engine().on_result(r);
  EXPECT_TRUE(std::holds_alternative<inner::session::UserDisconnected>(rig.engine().session().state()));
  EXPECT_FALSE((*rig.records().send_info->read())->has_session());
  EXPECT_TRUE(take_reports().empty());
  // A new connect wants a session again.
  connect(rig);
  rig.engine().on_result(result::Registration{make_record(), 1});
  EXPECT_TRUE(std::holds_alternative<inner::session::Registering>(rig.engine().session().state()));
}

// Connect, Disconnect, Connect: the worker answers the first connect only after the engine has
// taken the second. Each connect has its number, and only the latest one's results are taken.
TEST(EngineHooks, OnlyTheLatestConnectsResultsAreTaken) {
  EngineRig rig;
  connect(rig);
  ASSERT_TRUE(rig.engine().on_message(message::Disconnect{nullptr, nullptr}));
  connect(rig);
  std::vector<vmsdk::SessionGeneration> numbers;
  for (const auto& item : rig.drain_tasks()) {
    if (const auto* c = std::get_if<task::Connect>(&item)) numbers.push_back(c->generation);
  }
  ASSERT_EQ(numbers, (std::vector<vmsdk::SessionGeneration>{0, 1}));
  EXPECT_EQ(rig.engine().wanted_session(), 1u);
  EXPECT_TRUE(rig.records().wanted->wants(1));
  take_reports();

  const std::vector<InnerTaskResult> first_connects = {
      result::Registration{make_record(), 0},  result::Reregistration{make_record(), 0},
      result::ReconnectionError{0},            result::ReconnectFail{0},
      result::ReconnectThrottled{0, 1s},       result::CheckCausedDisconnect{0}};
  telvo_protocol::log::ScopedCapture capture;
  for (const auto& r : first_connects) rig.engine().on_result(r);
  EXPECT_TRUE(capture.sink().contains("Registration of a superseded connect is dropped"));
  EXPECT_TRUE(capture.sink().contains("CheckCausedDisconnect of a superseded connect is dropped"));
  EXPECT_TRUE(std::holds_alternative<inner::session::UserDisconnected>(rig.engine().session().state()));
  EXPECT_FALSE((*rig.records().send_info->read())->has_session());
  EXPECT_TRUE(take_reports().empty());

  // The second connect's registration is its session; the first's late results leave it alone.
  rig.engine().on_result(result::Registration{make_record("qos-2"), 1});
  for (const auto& r : first_connects) rig.engine().on_result(r);
  const auto* registering = std::get_if<inner::session::Registering>(&rig.engine().session().state());
  ASSERT_NE(registering, nullptr);
  EXPECT_TRUE((*rig.records().send_info->read())->has_session());
  EXPECT_EQ(rig.engine().installed_qos_version(), "qos-2");
  EXPECT_TRUE(take_reports().empty());
  // And its own end is taken.
  rig.engine().on_result(result::CheckCausedDisconnect{1});
  EXPECT_EQ(inner::session_status(rig.engine().session().state()), 0) << "Idle";
  const auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "CheckCausedDisconnect");
}

// The worker refuses a reconnection asked for too soon after the connect reply (the server's
// notice came about 3 s after it). That refusal postpones the attempt: no failure reaches the host,
// and the next keepalive loss once the named time is over asks again, inside the window that
// would otherwise hold. The under-way limit still holds for the new request.
TEST(EngineHooks, ThrottledReconnectionIsAskedAgainOnceTheThrottleAllows) {
  EngineRig rig;
  connect(rig);
  rig.engine().on_result(result::Registration{make_record()});
  rig.drain_tasks();
  take_reports();
  set_error_text_marker(rig);
  rig.clock().advance(7s);  // notice 0 s after the reply expires
  rig.keepalive_lost();
  ASSERT_EQ(rig.count_tasks(kReconnectIndex), 1u);

  telvo_protocol::log::ScopedCapture capture;
  rig.engine().on_result(result::ReconnectThrottled{0, 3s});
  EXPECT_TRUE(capture.sink().contains(
      "Reconnection refused as too soon after the last connect reply; asking again in 3000 ms"));
  EXPECT_NE(inner::session_status(rig.engine().session().state()), 3) << "not ReconnectFailed";
  EXPECT_TRUE(take_reports().empty());
  EXPECT_EQ(rig.last_error(), "marker");
  EXPECT_FALSE(rig.engine().reconnect_under_way());

  // The lost session is found lost on every pass meanwhile.
  for (auto t = 0ms; t < 3s; t += 25ms) {
    rig.keepalive_lost();
    rig.clock().advance(25ms);
  }
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 0u) << "asked again before the throttle allows";
  rig.keepalive_lost();
  const auto again = rig.drain_tasks();
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<task::Reconnect>(again[0]));
  EXPECT_EQ(std::get<task::Reconnect>(again[0]).generation, 0u);
  EXPECT_TRUE(rig.engine().reconnect_under_way());
  rig.clock().advance(61s);
  rig.keepalive_lost();
  EXPECT_EQ(rig.count_tasks(kReconnectIndex), 0u) << "a second while the first is under way";
  EXPECT_EQ(rig.engine().session().uplink_emptyings(), 1u);

  // This attempt's own failure is a failure.
  rig.engine().on_result(result::ReconnectionError{0});
  EXPECT_EQ(inner::session_status(rig.engine().session().state()), 3) << "ReconnectFailed";
  EXPECT_EQ(take_reports().size(), 1u);
}

TEST(EngineHooks, QosUpdateReplacesOnlyForAnotherVersion) {
  EngineRig rig;
  rig.engine().on_result(result::QosUpdate{"v1", "same rules"});
  EXPECT_EQ(rig.engine().installed_qos_version(), "v1");
  (*rig.records().qos->write())->source = "marker";
  rig.engine().on_result(result::QosUpdate{"v1", "other rules"});
  EXPECT_EQ((*rig.records().qos->read())->source, "marker") << "the installed version changes nothing";
  rig.engine().on_result(result::QosUpdate{"v2", "marker"});
  rig.engine().on_result(result::QosUpdate{"v3", "same rules"});
  EXPECT_EQ((*rig.records().qos->read())->source, "same rules");
  EXPECT_EQ(rig.engine().installed_qos_version(), "v3");
}

IpNetwork net(const char* address, std::uint8_t prefix) { return IpNetwork{make_address(address), prefix}; }

TEST(EngineHooks, QosRulesAreReadOutsideTheTablesLock) {
  EngineRig rig;
  telvo_protocol::log::ScopedCapture capture;
  std::thread installer;
  {
    // What the uplink holds for the length of one packet.
    auto held = rig.records().qos->read();
    ASSERT_TRUE(held.has_value());
    // A line of an unknown kind is logged while the text is read, which shows the reading.
    installer = std::thread([&] { rig.engine().on_result(result::QosUpdate{"v2", "zz-1:marker"}); });
    EXPECT_TRUE(wait_until([&] { return capture.sink().contains("Unreachable code: zz"); }, 10s))
        << "the rules were not read while a packet held the table";
    EXPECT_EQ((*held)->source, "") << "the swap itself waits for the packet";
  }
  installer.join();
  EXPECT_EQ((*rig.records().qos->read())->source, "zz-1:marker");
  EXPECT_EQ(rig.engine().installed_qos_version(), "v2");
}

// A strict order on blocks that counts how often it is asked.
struct CountingLess {
  std::size_t* count;
  bool operator()(const IpNetwork& a, const IpNetwork& b) const {
    ++*count;
    return vmsdk::network_less(a, b);
  }
};

TEST(EngineHooks, DisableRoutesListsAreComparedInNLogNSteps) {
  constexpr std::size_t kBlocks = 40000;
  std::vector<IpNetwork> installed;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    installed.push_back(IpNetwork{boost::asio::ip::address_v4(static_cast<std::uint32_t>(0x0A000000u + i * 256)), 24});
  }
  std::vector<IpNetwork> reordered(installed.rbegin(), installed.rend());
  std::swap(reordered[5], reordered[kBlocks / 2]);
  auto changed = reordered;
  changed[kBlocks / 3] = IpNetwork{changed[kBlocks / 3].address(), 25};
  auto repeated = installed;
  repeated.back() = repeated.front();

  // Two sorts and one walk; a search of one list for each block of the other would take n * n / 2.
  const double bound = 8.0 * kBlocks * std::log2(static_cast<double>(kBlocks));
  struct Row {
    const char* name;
    const std::vector<IpNetwork>* incoming;
    bool same;
  };
  const Row rows[] = {{"the same blocks in another order", &reordered, true},
                      {"one prefix changed", &changed, false},
                      {"one block twice, another missing", &repeated, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t comparisons = 0;
    EXPECT_EQ(vmsdk::same_networks(installed, *row.incoming, CountingLess{&comparisons}), row.same);
    EXPECT_LE(static_cast<double>(comparisons), bound) << comparisons << " comparisons for " << kBlocks << " blocks";
    EXPECT_EQ(vmsdk::same_disable_routes(installed, *row.incoming), row.same);
  }
}

std::uint32_t v4(const char* text) { return boost::asio::ip::make_address_v4(text).to_uint(); }

TEST(EngineHooks, DisableRoutesTreeHoldsEachIpv4BlockAsItsRange) {
  struct Case {
    IpNetwork network;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {net("10.0.0.0", 8), "10.0.0.0", "10.255.255.255"},
      {net("192.168.1.77", 24), "192.168.1.0", "192.168.1.255"},  // host bits ignored
      {net("203.0.113.9", 32), "203.0.113.9", "203.0.113.9"},
      {net("172.16.0.0", 12), "172.16.0.0", "172.31.255.255"},
      {net("0.0.0.0", 0), "0.0.0.0", "255.255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network.address().to_string() + "/" + std::to_string(c.network.prefix_length()));
    const auto tree = vmsdk::build_disable_routes({c.network});
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.root()->interval.first, v4(c.first));
    EXPECT_EQ(tree.root()->interval.last, v4(c.last));
    EXPECT_EQ(tree.root()->value, 255);
  }
  const auto mixed = vmsdk::build_disable_routes({net("2001:db8::", 32), net("10.0.0.0", 8), net("::", 0)});
  EXPECT_EQ(mixed.size(), 1u) << "IPv6 blocks are skipped";
  EXPECT_TRUE(mixed.contains(v4("10.1.2.3")));
  EXPECT_FALSE(mixed.contains(v4("11.0.0.0")));
}

// A stopped object stays with the host for good; the tables it was given must not.
TEST(EngineHooks, FinishEmptiesTheQosAndDisableRouteRecords) {
  EngineRig rig;
  connect(rig);
  rig.engine().on_result(result::Registration{make_record("qos-7")});
  rig.engine().on_result(result::DisableRoutes{{net("10.0.0.0", 8)}});
  ASSERT_EQ((*rig.records().qos->read())->source, "rules text");
  ASSERT_TRUE((*rig.records().disable_routes->read())->has_value());

  rig.engine().finish();
  EXPECT_EQ((*rig.records().qos->read())->source, "");
  EXPECT_TRUE((*rig.records().qos->read())->rules.rules().empty());
  EXPECT_FALSE((*rig.records().disable_routes->read())->has_value());
  EXPECT_EQ(rig.engine().installed_qos_version(), "");
}

TEST(EngineHooks, DisableRoutesRebuildOnlyForADifferentList) {
  EngineRig rig;
  auto& set = *rig.records().disable_routes;
  rig.engine().on_result(result::DisableRoutes{{net("10.0.0.0", 8), net("192.168.0.0", 16)}});
  ASSERT_TRUE((*set.read())->has_value());
  EXPECT_TRUE((**set.read())->contains(v4("192.168.3.4")));

  // A marker the engine would overwrite if it rebuilt: an absent set.
  **set.write() = std::nullopt;
  rig.engine().on_result(result::DisableRoutes{{}});
  EXPECT_FALSE((*set.read())->has_value()) << "an empty list leaves the installed set";
  rig.engine().on_result(result::DisableRoutes{{net("192.168.0.0", 16), net("10.0.0.0", 8)}});
  EXPECT_FALSE((*set.read())->has_value()) << "the same blocks in another order change nothing";

  rig.engine().on_result(result::DisableRoutes{{net("192.168.0.0", 16), net("10.0.0.0", 8), net("100.64.0.0", 10)}});
  ASSERT_TRUE((*set.read())->has_value());
  EXPECT_EQ((**set.read())->size(), 3u);
  EXPECT_EQ(rig.engine().installed_disable_routes().size(), 3u);

  rig.engine().on_result(result::DisableRoutes{{net("2001:db8::", 32)}});
  ASSERT_TRUE((*set.read())->has_value());
  EXPECT_TRUE((**set.read())->empty()) << "IPv6 only: an empty tree";
}

TEST(EngineHooks, FailuresSetTheTextOfTheLanguageAndReportTheReason) {
  struct Case {
    std::function<void(Engine&)> cause;
    bool is_en;
    const char* text;   // the last-error text, "" when it stays
    const char* reason;
  };
  const auto run_error = [](inner::RunError::Kind kind) { return [kind](Engine& e) { e.on_run_error(kind); }; };
  const auto result_of = [](InnerTaskResult r) { return [r](Engine& e) { e.on_result(r); }; };
  const Case cases[] = {
      {run_error(inner::RunError::Kind::RegisterTimeout), true, "Server Connection Failure", "ServerConnectionFailure"},
      {run_error(inner::RunError::Kind::RegisterTimeout), false, "服务器连接失败", "ServerConnectionFailure"},
      {run_error(inner::RunError::Kind::ServerRefuse), true, "Server Refused", "ServerRefused"},
      {run_error(inner::RunError::Kind::ServerRefuse), false, "服务器拒绝连接", "ServerRefused"},
      {result_of(result::ReconnectionError{}), true, "Reconnection Error", "ReconnectionError"},
      {result_of(result::ReconnectFail{}), false, "重连失败", "ReconnectionError"},
      {result_of(result::CheckCausedDisconnect{}), true, "", "CheckCausedDisconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EngineRig rig(c.is_en);
    connect(rig);
    take_reports();
    c.cause(rig.engine());
    EXPECT_EQ(rig.last_error(), c.text);
    const auto reports = take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value, kReportValue);
    EXPECT_EQ(reports[0].reason, c.reason);
    EXPECT_EQ(reports[0].length, std::strlen(c.reason));
    EXPECT_EQ(reports[0].thread, std::this_thread::get_id()) << "on the engine's own thread";
  }
}

TEST(EngineHooks, ReconnectionFailureLogsItsNameAndMarksTheState) {
  const std::pair<InnerTaskResult, const char*> rows[] = {
      {result::ReconnectionError{}, "Callback is to run for ReconnectionError/ReconnectFail"},
      {result::ReconnectFail{}, "Callback is to run for ReconnectionError/ReconnectionError"},
  };
  for (const auto& [r, line] : rows) {
    EngineRig rig;
    connect(rig);
    rig.keepalive_lost();
    telvo_protocol::log::ScopedCapture capture;
    rig.engine().on_result(r);
    EXPECT_TRUE(capture.sink().contains(line)) << line;
    EXPECT_EQ(inner::session_status(rig.engine().session().state()), 3) << "ReconnectFailed";
    EXPECT_FALSE(rig.engine().last_reconnect_command().has_value());
    // Nothing will rebuild it: the session ends whole, its downlink included.
    EXPECT_FALSE(rig.engine().session().logic().registration.has_value());
    EXPECT_FALSE(rig.engine().session().logic().downlink_open);
    EXPECT_FALSE(rig.engine().session().logic().ha_server.has_value());
    take_reports();
  }
}

TEST(EngineHooks, WithoutAnErrorReportCallbackNothingIsReported) {
  EngineRig rig;
  connect(rig, nullptr);
  take_reports();
  rig.engine().on_run_error(inner::RunError::Kind::RegisterTimeout);
  EXPECT_EQ(rig.last_error(), "Server Connection Failure");
  EXPECT_TRUE(take_reports().empty());
}

TEST(EngineHooks, SocketAndPollErrorsAreLoggedAndTheEngineGoesOn) {
  EngineRig rig;
  telvo_protocol::log::ScopedCapture capture;
  rig.engine().on_run_error(inner::RunError::socket_error("recv_from error: boom"));
  rig.engine().on_run_error(inner::RunError::Kind::PollError);
  EXPECT_TRUE(capture.sink().contains("Socket Error: recv_from error: boom"));
  EXPECT_TRUE(capture.sink().contains("Other Error: PollError"));
  EXPECT_TRUE(rig.engine().run_pass());
}

TEST(EngineHooks, DisconnectEndsTheSessionAndForwards) {
  EngineRig rig;
  connect(rig);
  rig.engine().on_result(result::Registration{make_record()});
  rig.drain_tasks();
  ASSERT_TRUE(rig.engine().on_message(message::Disconnect{nullptr, nullptr}));
  EXPECT_EQ(inner::session_status(rig.engine().session().state()), 5) << "UserDisconnected";
  EXPECT_FALSE((*rig.records().send_info->read())->has_session());
  const auto items = rig.drain_tasks();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<task::Disconnect>(items[0]));
}

TEST(EngineHooks, ConnectForwardsTheResultPairAndKeepsTheReportPair) {
  EngineRig rig;
  int result_data = 0;
  const auto cb = +[](void*, const char*, std::uint32_t) {};
  ASSERT_TRUE(rig.engine().on_message(message::Connect{&result_data, nullptr, 5, cb, nullptr, error_report}));
  const auto items = rig.drain_tasks();
  ASSERT_EQ(items.size(), 1u);
  const auto* c = std::get_if<task::Connect>(&items[0]);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->user_data, &result_data);
  EXPECT_EQ(c->callback, cb);
  EXPECT_FALSE(rig.engine().session().logic().reconnect_mode);
  EXPECT_TRUE(rig.engine().last_reconnect_command().has_value());
}

TEST(EngineHooks, TxBytesReachTheTrafficCounter) {
  EngineRig rig;
  ASSERT_TRUE(rig.engine().on_message(message::TxBytes{1234}));
  ASSERT_TRUE(rig.engine().on_message(message::TxBytes{66}));
  EXPECT_EQ(rig.engine().session().tx_bytes(), 1300u);
}

struct Answered {
  std::atomic<int> results{0};
  std::atomic<int> statuses{0};
  std::atomic<int> failures{0};
};

void count_result(void* user_data, const char*, std::uint32_t length) {
  auto* a = static_cast<Answered*>(user_data);
  ++a->results;
  if (length == 0) ++a->failures;
}
void count_status(void* user_data, bool status) {
  auto* a = static_cast<Answered*>(user_data);
  ++a->statuses;
  if (!status) ++a->failures;
}

TEST(EngineHooks, AnItemThatDoesNotFitIsAnsweredWithItsFailure) {
  EngineRig rig(true, 1);
  Answered answered;
  telvo_protocol::log::ScopedCapture capture;
  ASSERT_TRUE(rig.engine().on_message(message::SetDeviceKey{"fills the queue"}));
  // Kept back while the worker may still be taking items; answered once it has taken nothing for
  // a quarter of a second.
  ASSERT_TRUE(rig.engine().on_message(message::Login{&answered, count_result, "u", "p", "", ""}));
  ASSERT_TRUE(rig.engine().run_pass());
  rig.clock().advance(249ms);
  ASSERT_TRUE(rig.engine().run_pass());
  EXPECT_EQ(answered.results.load(), 0);
  rig.clock().advance(1ms);
  ASSERT_TRUE(rig.engine().run_pass());
  EXPECT_EQ(answered.results.load(), 1);
  // The worker is known to be behind: what does not fit now is answered at once.
  ASSERT_TRUE(rig.engine().on_message(message::Signup{&answered, count_status, "g", "p", "pw", "n", "c"}));
  ASSERT_TRUE(rig.engine().on_message(message::Connect{&answered, nullptr, 0, count_result, nullptr, nullptr}));
  EXPECT_EQ(answered.results.load(), 2);
  EXPECT_EQ(answered.statuses.load(), 1);
  EXPECT_EQ(answered.failures.load(), 3);
  EXPECT_TRUE(capture.sink().contains("inner task send error: no available capacity"));
}

// A Disconnect that does not fit the worker's queue has still closed the tunnel, and the worker
// stops checking by the wanted session: the host is told it succeeded, at once.
TEST(EngineHooks, DisconnectThatDoesNotFitIsAnsweredAsDone) {
  EngineRig rig(true, 1);
  connect(rig);  // its item fills the queue
  rig.engine().on_result(result::Registration{make_record()});
  Answered answered;
  telvo_protocol::log::ScopedCapture capture;
  ASSERT_TRUE(rig.engine().on_message(message::Disconnect{&answered, count_status}));
  EXPECT_TRUE(capture.sink().contains("inner task send error: no available capacity"));
  EXPECT_EQ(answered.statuses.load(), 1);
  EXPECT_EQ(answered.failures.load(), 0) << "answered 0 although the tunnel was closed";
  EXPECT_TRUE(capture.sink().contains("Invoking disconnect callback..."));
  EXPECT_TRUE(capture.sink().contains("disconnect callback done"));
  EXPECT_EQ(inner::session_status(rig.engine().session().state()), 5) << "UserDisconnected";
  EXPECT_FALSE((*rig.records().send_info->read())->has_session());
  EXPECT_FALSE(rig.records().wanted->wants(0)) << "the worker would go on checking";
  ASSERT_EQ(rig.drain_tasks().size(), 1u) << "only the connect";
}

TEST(EngineHooks, DestroyEndsTheThreadEvenWithAFullWorkerQueue) {
  EngineRig rig(true, 1);
  Answered answered;
  ASSERT_TRUE(rig.engine().on_message(message::SetDeviceKey{"fills the queue"}));
  // Queued behind Destroy: answered, never forwarded.
  ASSERT_TRUE(rig.messages().try_send(message::CheckSecret{&answered, count_result, "u", "s"}));
  ASSERT_TRUE(rig.messages().try_send(message::Disconnect{&answered, count_status}));
  telvo_protocol::log::ScopedCapture capture;
  EXPECT_FALSE(rig.engine().on_message(message::Destroy{}));
  EXPECT_TRUE(capture.sink().contains("inner task send error: no available capacity"));
  EXPECT_EQ(answered.failures.load(), 2);
  EXPECT_FALSE(rig.engine().run_pass());
  EXPECT_FALSE(rig.messages().try_send(message::TxBytes{1})) << "the message queue is closed";
  const auto items = rig.drain_tasks();
  ASSERT_EQ(items.size(), 1u) << "only the item that was already queued";
  auto end = rig.tasks().try_receive();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), vmsdk::ReceiveFailure::Closed) << "the worker learns the engine has gone";
}

TEST(EngineHooks, DestroyIsForwardedToTheWorker) {
  EngineRig rig;
  EXPECT_FALSE(rig.engine().on_message(message::Destroy{}));
  const auto items = rig.drain_tasks();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<task::Destroy>(items[0]));
}

// One result and a bounded batch of messages per pass: a burst on either source cannot hold up
// the timers, and a Disconnect behind a burst of calls is seen within a few passes.
TEST(EngineHooks, OnePassTakesOneResultAndABatchOfMessages) {
  EngineRig rig;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.results().try_send(result::QosUpdate{"v" + std::to_string(i), "r"}));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rig.messages().try_send(message::TxBytes{1}));
  ASSERT_TRUE(rig.engine().run_pass());
  EXPECT_EQ(rig.engine().installed_qos_version(), "v0");
  EXPECT_EQ(rig.engine().session().tx_bytes(), 64u);
  ASSERT_TRUE(rig.engine().run_pass());
  EXPECT_EQ(rig.engine().installed_qos_version(), "v1");
  EXPECT_EQ(rig.engine().session().tx_bytes(), 100u);
}

// A burst of account calls that the worker cannot take all of at once: what fits is queued in
// order while the worker takes items, and the Disconnect behind the burst is acted on within a
// few passes, whatever the worker does.
TEST(EngineHooks, ABurstOfCallsNeitherOvertakesItselfNorHoldsBackADisconnect) {
  EngineRig rig(true, 8);
  connect(rig);
  rig.engine().on_result(result::Registration{make_record()});
  rig.drain_tasks();
  Answered answered;
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(rig.messages().try_send(message::Login{&answered, count_result, std::to_string(i), "p", "", ""}));
  ASSERT_TRUE(rig.messages().try_send(message::Disconnect{&answered, count_status}));

  // A worker that keeps taking: nothing is refused, nothing is out of order.
  int next = 0;
  for (int pass = 0; pass < 20; ++pass) {
    ASSERT_TRUE(rig.engine().run_pass());
    for (auto& item : rig.drain_tasks()) {
      const auto* login = std::get_if<task::Login>(&item);
      ASSERT_NE(login, nullptr);
      EXPECT_EQ(login->username, std::to_string(next++));
    }
  }
  EXPECT_GT(next, 8 * 19);
  EXPECT_EQ(answered.failures.load(), 0);

  // The worker stops taking: after a quarter of a second the rest are answered at once, and
  // the Disconnect comes through.
  int passes = 0;
  while (rig.engine().wanted_session().has_value()) {
    ASSERT_LT(++passes, 2 * kBurst / 64 + 10);
    rig.clock().advance(25ms);
    ASSERT_TRUE(rig.engine().run_pass());
  }
  EXPECT_LT(passes, kBurst / 64 + 16);
  EXPECT_EQ(answered.results.load(), kBurst - next - 8);
  EXPECT_EQ(answered.failures.load(), kBurst - next - 8);
  EXPECT_EQ(inner::session_status(rig.engine().session().state()), 5) << "UserDisconnected";
}

TEST(EngineHooks, ClosedMessageQueueEndsThePass) {
  EngineRig rig;
  rig.messages().reset();
  EXPECT_FALSE(rig.engine().run_pass());
}

TEST(EngineHooks, IpinfoUpdateMovesTheUplinkToTheNewCarrier) {
  EngineRig rig;
  connect(rig);
  rig.engine().on_result(result::Registration{make_record()});
  auto ipinfo = make_record().ipinfo;
  ipinfo.ISP = "CUN";
  rig.engine().on_result(result::IpinfoUpdate{ipinfo});
  EXPECT_EQ((*rig.records().send_info->read())->address, inner::Endpoint(make_address("127.0.0.2"), 9));
}

// ---- The whole road through vmsdk.h

// Keeps every work item and hands the test the worker's end of the result queue.
class SeamWorker {
 public:
  vmsdk::WorkerFn fn() {
    return [this](vmsdk::WorkerContext context) {
      {
        std::lock_guard lock(mutex_);
        results_ = context.results;
      }
      for (;;) {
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
      results_.reset();
    };
  }

  bool put(InnerTaskResult r) {
    std::lock_guard lock(mutex_);
    return results_.try_send(std::move(r)).has_value();
  }

  // Waits until `n` items of alternative `index` have arrived in total.
  bool wait_count(std::size_t index, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(index) >= n; });
  }
  std::size_t count(std::size_t index) {
    std::lock_guard lock(mutex_);
    return count_locked(index);
  }
  // The number of the last Connect that arrived, which its session's results carry.
  vmsdk::SessionGeneration last_connect() {
    std::lock_guard lock(mutex_);
    vmsdk::SessionGeneration generation = 0;
    for (const auto& item : items_) {
      if (const auto* c = std::get_if<task::Connect>(&item)) generation = c->generation;
    }
    return generation;
  }

 private:
  std::size_t count_locked(std::size_t index) {
    std::size_t n = 0;
    for (const auto& item : items_) n += item.index() == index;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<InnerTaskContent> items_;
  vmsdk::Sender<InnerTaskResult> results_;
};

constexpr std::size_t kConnectIndex = 5;
constexpr std::size_t kDisconnectIndex = 6;
constexpr std::size_t kSetDeviceKeyIndex = 13;
constexpr std::size_t kDestroyIndex = 14;

// What the engine thread handed the host.
struct HostView {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint16_t> statuses;
  std::vector<std::uint64_t> rx;
  std::vector<std::vector<std::uint8_t>> packets;
  std::set<std::thread::id> engine_threads;  // keep-alive and TUN-write callers

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  std::size_t report_count() {
    std::lock_guard lock(mutex);
    return statuses.size();
  }
  std::uint16_t last_status() {
    std::lock_guard lock(mutex);
    return statuses.empty() ? 0xFFFF : statuses.back();
  }
};

void host_keepalive(void* user_data, std::uint64_t rx, std::uint64_t, std::uint16_t status) {
  auto* view = static_cast<HostView*>(user_data);
  std::lock_guard lock(view->mutex);
  view->statuses.push_back(status);
  view->rx.push_back(rx);
  view->engine_threads.insert(std::this_thread::get_id());
  view->changed.notify_all();
}

void host_tun_write(void* user_data, const std::uint8_t* packet, std::uint32_t length) {
  auto* view = static_cast<HostView*>(user_data);
  std::lock_guard lock(view->mutex);
  view->packets.emplace_back(packet, packet + length);
  view->engine_threads.insert(std::this_thread::get_id());
  view->changed.notify_all();
}

class TunnelRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    AccessServerConfig config;
    config.method = "chacha20";
    config.key = make_record().tkey;
    config.nonce = make_record().nonce;
    config.register_mode = RegisterMode::Silent;
    auto started = AccessServer::start(config);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);

    vmsdk::SdkSettings s;
    s.inner.pop_port = server_->port();
    s.inner.poll_timeout = 5ms;
    s.inner.tick = 25ms;
    s.inner.report_period = 100ms;
    s.inner.keepalive_timeout = 400ms;
    s.inner.reconnect_notice_timeout = 300ms;
    s.reconnect_window = 1000ms;
    s.runtime_threads = 2;
    s.worker = worker_.fn();
    auto sdk = vmsdk::SDK::init("linux", "road", "uuid", "1.0", true, &view_, host_keepalive, std::move(s));
    ASSERT_TRUE(sdk.has_value()) << sdk.error();
    sdk_ = std::move(*sdk);
    handle_ = reinterpret_cast<VmSdk*>(sdk_.get());
    take_reports();
  }

  void TearDown() override {
    if (sdk_) {
      EXPECT_TRUE(vmDestorySDK(handle_));
      EXPECT_TRUE(worker_.wait_count(kDestroyIndex, 1, kWait));
      EXPECT_TRUE(sdk_->wait_released(10s));
    }
  }

  // Connect through the interface and answer it through the seam with a registration record.
  void connect_and_register() {
    ASSERT_TRUE(vmConnect(handle_, nullptr, &view_, kReportValue, nullptr, host_tun_write, error_report));
    const auto connects = worker_.count(kConnectIndex) + 1;
    ASSERT_TRUE(worker_.wait_count(kConnectIndex, connects, kWait));
    ASSERT_TRUE(worker_.put(result::Registration{make_record(), worker_.last_connect()}));
  }

  // A work item through the same queue as the engine's own: once it has reached the worker, the
  // engine has made a pass after every event before it.
  void pass_marker() {
    const auto markers = worker_.count(kSetDeviceKeyIndex) + 1;
    ASSERT_TRUE(vmSetDeviceKey(handle_, "marker"));
    ASSERT_TRUE(worker_.wait_count(kSetDeviceKeyIndex, markers, 10s));
  }

  bool wait_status(std::uint16_t status, std::chrono::milliseconds timeout = kWait) {
    return view_.wait([&] { return !view_.statuses.empty() && view_.statuses.back() == status; }, timeout);
  }

  // What the TUN-write callback received for five data frames sent at once on a new connect, the
  // host having asked for pass ends or not: each packet as its bytes, each NULL/0 call as an
  // empty entry. Disconnects afterwards.
  std::vector<std::vector<std::uint8_t>> delivered_for_five_frames(bool ask) {
    std::vector<std::vector<std::uint8_t>> calls;
    EXPECT_TRUE(vmSetTunWritePassEnd(handle_, ask));
    {
      std::lock_guard lock(view_.mutex);
      view_.packets.clear();
    }
    connect_and_register();
    server_->set_register_mode(RegisterMode::Reply);
    if (!wait_status(1)) {
      ADD_FAILURE() << "not Connected";
      return calls;
    }
    std::vector<std::uint8_t> packet = {0x45, 0x00, 0x00, 0x1c, 0xde, 0xad, 0x40, 0x00, 0x40, 0x11,
                                        0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02,
                                        0x13, 0x88, 0x13, 0x89, 0x00, 0x08, 0x00, 0x00};
    for (std::uint8_t n = 1; n <= 5; ++n) {
      packet.back() = n;
      EXPECT_TRUE(server_->send_data(packet, kSsid).has_value());
    }
    const auto carried = [&] {
      return std::count_if(view_.packets.begin(), view_.packets.end(), [](const auto& p) { return !p.empty(); });
    };
    EXPECT_TRUE(view_.wait([&] { return carried() == 5; }, kWait));
    // The pass that delivered the last packet has ended once a later message has been taken.
    pass_marker();
    {
      std::lock_guard lock(view_.mutex);
      calls = view_.packets;
    }
    EXPECT_TRUE(vmDisconnect(handle_, nullptr, nullptr));
    EXPECT_TRUE(wait_status(5)) << "UserDisconnected";
    server_->set_register_mode(RegisterMode::Silent);
    return calls;
  }

  SeamWorker worker_;
  HostView view_;
  std::unique_ptr<AccessServer> server_;
  std::unique_ptr<vmsdk::SDK> sdk_;
  VmSdk* handle_ = nullptr;
};

// A host that writes each packet to its TUN descriptor gets exactly one call per packet, as the
// callback always promised; a host that gathers packets asks for where each pass ends.
TEST_F(TunnelRoad, TheTunWriteCallbackCarriesPacketsOnlyUnlessPassEndsAreAskedFor) {
  for (const bool ask : {false, true}) {
    SCOPED_TRACE(ask ? "asked" : "not asked");
    const auto calls = delivered_for_five_frames(ask);
    if (HasFatalFailure()) return;
    const auto ends = std::count(calls.begin(), calls.end(), std::vector<std::uint8_t>{});
    EXPECT_EQ(calls.size() - static_cast<std::size_t>(ends), 5u);
    if (ask) {
      EXPECT_GE(ends, 1) << "a pass that delivered packets ends with a NULL/0 call";
      EXPECT_TRUE(calls.back().empty()) << "the last pass's end comes after its packets";
    } else {
      EXPECT_EQ(ends, 0) << "no call without a packet";
    }
  }
}

TEST_F(TunnelRoad, ConnectRegisterDeliverLoseReconnectDisconnect) {
  connect_and_register();

  // Registration frames every tick, carrying the record's token and ssid.
  ASSERT_TRUE(server_->wait_for_count(testing_support::control_frame<fk::RegisterRequest>(), 3, kWait));
  const auto registrations = server_->frames(testing_support::control_frame<fk::RegisterRequest>());
  for (const auto& f : registrations) {
    EXPECT_EQ(f.ssid, kSsid);
    EXPECT_EQ(f.as<fk::RegisterRequest>()->token, kToken);
    EXPECT_EQ(f.source.port, sdk_->local_port()) << "sent from the SDK's socket";
  }
  // One frame per tick is the session engine's pacing, checked on its manual clock; here arrival
  // times at the peer say nothing about it, since a busy machine delivers frames in bunches.
  EXPECT_TRUE(wait_status(2)) << "Registering";

  // The access server answers: Connected, then keepalives every tick.
  server_->set_register_mode(RegisterMode::Reply);
  ASSERT_TRUE(wait_status(1)) << "Connected";
  ASSERT_TRUE(server_->wait_for_count(testing_support::control_frame<fk::KeepaliveRequest>(), 3, kWait));

  // Downlink data reaches the TUN-write callback on the engine thread.
  const std::vector<std::uint8_t> packet = {0x45, 0x00, 0x00, 0x1c, 0xde, 0xad, 0x40, 0x00, 0x40, 0x11,
                                            0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02,
                                            0x13, 0x88, 0x13, 0x89, 0x00, 0x08, 0x00, 0x00};
  ASSERT_TRUE(server_->send_data(packet, kSsid).has_value());
  ASSERT_TRUE(view_.wait([&] { return !view_.packets.empty(); }, kWait));
  {
    std::lock_guard lock(view_.mutex);
    EXPECT_EQ(view_.packets.front(), packet);
    EXPECT_EQ(view_.engine_threads.size(), 1u) << "keep-alive and TUN-write share the engine thread";
    EXPECT_EQ(view_.engine_threads.count(std::this_thread::get_id()), 0u);
  }
  EXPECT_TRUE(view_.wait([&] { return !view_.rx.empty() && view_.rx.back() > 0; }, kWait)) << "received bytes counted";

  // The user disconnects: goodbye frame, UserDisconnected, the worker completes the call.
  ASSERT_TRUE(vmDisconnect(handle_, nullptr, nullptr));
  auto goodbye = server_->wait_for(testing_support::control_frame<fk::DisconnectRequest>(), kWait);
  ASSERT_TRUE(goodbye.has_value());
  EXPECT_EQ(goodbye->ssid, kSsid);
  EXPECT_TRUE(wait_status(5)) << "UserDisconnected";
  EXPECT_TRUE(worker_.wait_count(kDisconnectIndex, 1, kWait));
  EXPECT_EQ(vmBlockTunWrite(handle_, packet.data(), static_cast<std::uint32_t>(packet.size())), -8);

  // Connect again; then the access server stops answering keepalives.
  connect_and_register();
  ASSERT_TRUE(wait_status(1));
  server_->set_answer_keepalive(false);
  ASSERT_TRUE(worker_.wait_count(kReconnectIndex, 1, kWait)) << "after the keepalive timeout";
  EXPECT_FALSE((*sdk_->send_info()->read())->has_session()) << "the uplink stops at once";
  // Past the window with no outcome yet: still one request. Thirteen reports of 100 ms are the
  // engine's own 1.3 s; the marker then follows a pass made after them.
  const auto reports_so_far = view_.report_count();
  ASSERT_TRUE(view_.wait([&] { return view_.statuses.size() >= reports_so_far + 13; }, 10s));
  pass_marker();
  EXPECT_EQ(worker_.count(kReconnectIndex), 1u);

  // The reconnection brings a new record; lost again after the window: a second request.
  server_->set_answer_keepalive(true);
  ASSERT_TRUE(worker_.put(result::Reregistration{make_record(), worker_.last_connect()}));
  ASSERT_TRUE(wait_status(1));
  server_->set_answer_keepalive(false);
  ASSERT_TRUE(worker_.wait_count(kReconnectIndex, 2, kWait));

  // This one fails: reported to the host, ReconnectFailed in the keep-alive report.
  ASSERT_TRUE(worker_.put(result::ReconnectFail{worker_.last_connect()}));
  ASSERT_TRUE(wait_reports(1, kWait));
  const auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "ReconnectionError");
  EXPECT_EQ(reports[0].value, kReportValue);
  EXPECT_NE(reports[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(wait_status(3)) << "ReconnectFailed";
  auto text = vmGetError(handle_);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Reconnection Error");
  std::free(text);

  // The user gives up; the object is stopped in TearDown.
  ASSERT_TRUE(vmDisconnect(handle_, nullptr, nullptr));
  EXPECT_TRUE(wait_status(5)) << "UserDisconnected";
  EXPECT_TRUE(worker_.wait_count(kDisconnectIndex, 2, kWait));
  EXPECT_EQ(worker_.count(kReconnectIndex), 2u);
}

// The service ends the session while it is still registering, so no goodbye can be sent; it ends
// whole all the same. The access server's late RegisterReply finds nothing to connect, no
// registration or keepalive frame follows, and the host keeps seeing Idle.
TEST_F(TunnelRoad, SessionEndedByTheCheckStaysEndedThroughALateReply) {
  connect_and_register();
  ASSERT_TRUE(server_->wait_for_count(testing_support::control_frame<fk::RegisterRequest>(), 2, kWait));
  ASSERT_TRUE(worker_.put(result::CheckCausedDisconnect{worker_.last_connect()}));
  ASSERT_TRUE(wait_reports(1, kWait));
  const auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "CheckCausedDisconnect");
  ASSERT_TRUE(wait_status(0)) << "Idle";
  // Ten reports of 100 ms, so that frames sent before the end have reached the peer.
  auto seen = view_.report_count();
  ASSERT_TRUE(view_.wait([&] { return view_.statuses.size() >= seen + 10; }, 10s));
  const auto registrations = server_->count(testing_support::control_frame<fk::RegisterRequest>());

  ASSERT_TRUE(server_->send_register_reply(kSsid).has_value());
  seen = view_.report_count();
  ASSERT_TRUE(view_.wait([&] { return view_.statuses.size() >= seen + 20; }, 10s));
  {
    std::lock_guard lock(view_.mutex);
    for (std::size_t i = seen; i < view_.statuses.size(); ++i) EXPECT_EQ(view_.statuses[i], 0) << "report " << i;
  }
  EXPECT_EQ(server_->count(testing_support::control_frame<fk::RegisterRequest>()), registrations);
  EXPECT_EQ(server_->count(testing_support::control_frame<fk::KeepaliveRequest>()), 0u);
  const std::uint8_t packet[20] = {0x45};
  EXPECT_EQ(vmBlockTunWrite(handle_, packet, sizeof packet), -8);
}

// A reconnection refused by the worker's throttle (the server's notice came right after the
// connect reply) is asked for again once the throttle allows it, before the engine's own window
// would have: no failure reaches the host, and the session never reads ReconnectFailed.
TEST_F(TunnelRoad, ThrottledReconnectionIsAskedForAgain) {
  connect_and_register();
  server_->set_register_mode(RegisterMode::Reply);
  ASSERT_TRUE(wait_status(1)) << "Connected";
  ASSERT_TRUE(server_->send_reconnect_notice(kSsid).has_value());
  ASSERT_TRUE(worker_.wait_count(kReconnectIndex, 1, kWait)) << "the notice expires";
  ASSERT_TRUE(worker_.put(result::ReconnectThrottled{worker_.last_connect(), 200ms}));
  ASSERT_TRUE(worker_.wait_count(kReconnectIndex, 2, kWait));
  EXPECT_TRUE(take_reports().empty());
  std::lock_guard lock(view_.mutex);
  EXPECT_EQ(std::count(view_.statuses.begin(), view_.statuses.end(), 3), 0) << "ReconnectFailed was reported";
}

// What the host is told follows what flows: ReconnectPending from the keepalive loss until the
// reconnection's record registers, Registering until the access server answers it, Connected
// after. The rebuilt session's next loss is answered at once, and a reconnection whose record is
// never answered ends the session, reported once and saying so.
TEST_F(TunnelRoad, StatusSaysReconnectingUntilTheNewRegistrationIsAnsweredAndOverWhenItIsNot) {
  const auto statuses_since = [&](std::size_t first) {
    std::lock_guard lock(view_.mutex);
    return std::vector<std::uint16_t>(view_.statuses.begin() + static_cast<std::ptrdiff_t>(first),
                                      view_.statuses.end());
  };
  const auto ten_more_reports = [&] {
    const auto seen = view_.report_count();
    EXPECT_TRUE(view_.wait([&] { return view_.statuses.size() >= seen + 10; }, 10s));
    return seen;
  };
  connect_and_register();
  server_->set_register_mode(RegisterMode::Reply);
  ASSERT_TRUE(wait_status(1)) << "Connected";
  server_->set_answer_keepalive(false);
  ASSERT_TRUE(worker_.wait_count(kReconnectIndex, 1, kWait));
  ASSERT_TRUE(wait_status(4)) << "ReconnectPending";
  for (const auto status : statuses_since(ten_more_reports())) EXPECT_EQ(status, 4);

  server_->set_register_mode(RegisterMode::Silent);
  server_->set_answer_keepalive(true);
  ASSERT_TRUE(worker_.put(result::Reregistration{make_record(), worker_.last_connect()}));
  ASSERT_TRUE(wait_status(2)) << "Registering";
  for (const auto status : statuses_since(ten_more_reports())) EXPECT_EQ(status, 2);
  server_->set_register_mode(RegisterMode::Reply);
  ASSERT_TRUE(wait_status(1)) << "Connected once the new registration is answered";

  server_->set_register_mode(RegisterMode::Silent);
  server_->set_answer_keepalive(false);
  ASSERT_TRUE(worker_.wait_count(kReconnectIndex, 2, kWait));
  ASSERT_TRUE(wait_status(4));
  ASSERT_TRUE(worker_.put(result::Reregistration{make_record(), worker_.last_connect()}));
  // Eight registration cycles of 31 frames, 25 ms apart.
  ASSERT_TRUE(wait_reports(1, 30s));
  ASSERT_TRUE(wait_status(3)) << "ReconnectFailed";
  for (const auto status : statuses_since(ten_more_reports())) EXPECT_EQ(status, 3);
  const auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "ServerConnectionFailure");
  const std::uint8_t packet[20] = {0x45};
  EXPECT_EQ(vmBlockTunWrite(handle_, packet, sizeof packet), -8);
  EXPECT_EQ(worker_.count(kReconnectIndex), 2u) << "a session that is over asks for nothing";
}

TEST_F(TunnelRoad, UnansweredRegistrationTimesOut) {
  connect_and_register();
  // 31 frames of 25 ms, then the tick that gives up.
  ASSERT_TRUE(wait_reports(1, kWait));
  const auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "ServerConnectionFailure");
  EXPECT_EQ(reports[0].length, 23u);
  // The report leaves the engine as the last frame leaves its socket; the peer may still be reading it.
  EXPECT_TRUE(server_->wait_for_count(testing_support::control_frame<fk::RegisterRequest>(), 31, kWait));
  EXPECT_EQ(server_->count(testing_support::control_frame<fk::RegisterRequest>()), 31u);
  char* text = vmGetError(handle_);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Server Connection Failure");
  std::free(text);
}

TEST_F(TunnelRoad, RefusedRegistrationIsReported) {
  server_->set_register_mode(RegisterMode::Refuse);
  connect_and_register();
  ASSERT_TRUE(wait_reports(1, kWait));
  const auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "ServerRefused");
  EXPECT_EQ(reports[0].length, 13u);
  EXPECT_TRUE(wait_status(0)) << "Idle after the refusal";
  char* text = vmGetError(handle_);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Server Refused");
  std::free(text);
}

}  // namespace
