// The route task against a routing table in memory: which requests go out, in which order and
// form, what its lists keep, what it logs, and what it does to the resolver file. The namespace
// tests check the same against the kernel.
#include "core_daemon/route/route_task.hpp"

#include "route_messages.hpp"

#include "fake_routes.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/run_awaitable.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ro = telvo_gui::core_daemon::route_operations;
namespace nl = ro::netlink;
using ro::address_v4;
using ro::Ipv4Network;
using ro::NICInfo;
using testing_support::route_messages::a;
using testing_support::route_messages::configure;
using testing_support::route_messages::p;
using testing_support::route_messages::prefixes;
using Op = testing_support::FakeRoutes::Op;
using Request = testing_support::FakeRoutes::Request;
using Order = nl::AttributeOrder;
using testing_support::run_awaitable;

// Drives a RouteTask against fakes: a test prepares the fake table, the resolver file and the
// record path, sends Configure, Clear or Cleanup through send(), then compares the requests, the
// table, the task's state, its log lines and the files. The task is built by the first task() or
// send(), from the fixture's members as they stand then, so what start() reads has to be in place
// before that. Loops that want a fresh fixture per row call SetUp and TearDown by hand and reset
// task_ themselves, because task() hands out a task it already has. Expected requests are compared
// as text through describe(), expected tables as sets through rows().
constexpr const char* kTarget = "telvo_gui::core_daemon::route_operations";

const NICInfo kPhysical{2, "eth0", a("192.168.1.20"), a("192.168.1.1")};
const NICInfo kTun{7, "utun9", a("10.8.0.2"), a("0.0.0.0")};  // gateway: the one Configure gives

// An add as a test expects it. The default order is that of server, exclusion and split-mode
// tunnel routes; global mode's routes into the tunnel are expected with InterfaceFirst.
Request add(const char* destination, std::optional<address_v4> gateway, std::optional<std::uint32_t> oif,
            Order order = Order::DestinationFirst) {
  return {Op::Add, nl::Route{p(destination), gateway, oif}, order};
}
// Leaves the attribute order at its default, which does no harm: describe() prints the order for
// adds alone.
Request del(const char* destination, std::optional<address_v4> gateway, std::optional<std::uint32_t> oif) {
  return {Op::Remove, nl::Route{p(destination), gateway, oif}};
}
// A dump reads the table and names no route, so the route stays empty and describe() does not look
// at it.
const Request kDump{Op::Dump, {}};

// A file that is missing or cannot be opened reads as an empty string, so a comparison then fails
// with an empty side instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string describe(const Request& r) {
  if (r.op == Op::Dump) return "dump";
  std::string text = (r.op == Op::Add ? "add " : "del ") + r.route.destination.to_string() + "/" +
                     std::to_string(r.route.destination.prefix_length);
  if (r.route.gateway) text += " via " + r.route.gateway->to_string();
  if (r.route.output_interface) text += " oif " + std::to_string(*r.route.output_interface);
  // The attribute order counts in a comparison of adds; two removals that differ in it alone read
  // the same.
  if (r.op == Op::Add) text += r.order == Order::InterfaceFirst ? " (oif first)" : "";
  return text;
}

// One line per request in the order sent, so that a single string comparison checks number, order
// and form together and a failure shows up as a difference of lines.
std::string describe(const std::vector<Request>& requests) {
  std::string text;
  for (const auto& r : requests) text += describe(r) + "\n";
  return text;
}

// One refused request: what is logged for it and what the two lists keep afterwards.
struct RefusalRow {
  const char* name;
  bool global;
  const char* refused;  // the destination the table refuses
  // In the rows below, split mode's own routes and exclusions are refused at err; the servers'
  // routes and everything of global mode at trace.
  spdlog::level::level_enum level;
  std::string line;  // empty: nothing logged for it
  std::vector<const char*> routes_left;
  std::vector<const char*> excludes_left;
};

// systemd-resolved and NetworkManager as the route task sees them: what it asked, in words.
class FakeDesktop final : public ro::desktop_bus::DesktopBus {
 public:
  bool resolved = true;
  // Makes set_link fail while the other calls go on succeeding.
  bool refuse_links = false;
  // Calls in the order they came, apart from resolved_running(), which leaves no trace here.
  std::vector<std::string> calls;

  bool resolved_running() override { return resolved; }
  telvo_protocol::expected<void, std::string> set_link(std::uint32_t index, address_v4 server,
                                                       ro::desktop_bus::LinkDns routing) override {
    calls.push_back("set_link " + std::to_string(index) + " " + server.to_string() +
                    (routing == ro::desktop_bus::LinkDns::Global ? " global" : " split"));
    // The text comes back word for word in the log and, after a prefix, in the failure of a global
    // Configure; changing it breaks those expectations.
    if (refuse_links) return telvo_protocol::make_unexpected(std::string("systemd-resolved refused SetLinkDNS"));
    return {};
  }
  telvo_protocol::expected<void, std::string> revert_link(std::uint32_t index) override {
    calls.push_back("revert_link " + std::to_string(index));
    return {};
  }
  telvo_protocol::expected<void, std::string> keep_unmanaged(const std::string& name) override {
    calls.push_back("keep_unmanaged " + name);
    return {};
  }
};

// The fixture owns what a daemon leaves behind, the files and the fake table, apart from the task
// itself. That is what lets a test drop the task as a kill would and start another on the same
// leftovers.
class RouteTaskTest : public ::testing::Test {
 protected:
  // Run by gtest and again by the loops that start over for each row. It renews the directory, the
  // files, the fake table and the log capture, but leaves task_, desktop_ and outcomes_ as they
  // are.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/route_task_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    resolv_ = dir_ / "resolv.conf";
    // The "run" directory is not made here: the task creates it when it first writes a record. A
    // test that plants a record must create it beforehand.
    record_ = dir_ / "run" / "routes.json";
    // The machine's own name server. Split mode is expected to leave it below the tunnel's entry,
    // global mode to hold it out of the file until the end.
    write_resolv("nameserver 192.168.1.1\n");
    // Shared with the task through its settings, so a test can change the table, the interfaces or
    // the refusals while the task is alive.
    routes_ = std::make_shared<testing_support::FakeRoutes>();
    routes_->physical = kPhysical;
    routes_->tun = kTun;
    // Replaces a capture that is still there. Checks such as "no err line was logged" rely on each
    // row starting with its own.
    capture_.emplace();
  }
  // May run twice on the same directory, once by a loop and once by gtest at the end. An empty
  // capture_ and a directory already removed must therefore both pass, which is why the error code
  // is dropped.
  void TearDown() override {
    capture_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Rewrites the file in place. The temporary stream closes at the end of the statement, so the
  // text is complete before the next call reads it.
  void write_resolv(const std::string& text) { std::ofstream(resolv_) << text; }
  // As a resolver manager puts its newer file in place.
  void rename_resolv(const std::string& text) {
    // Lies in the same directory as the target, so the rename stays inside one file system and
    // swaps the file in one step. The path then names another file, not the old one with new
    // contents.
    const fs::path fresh = dir_ / ".resolv.conf.new";
    std::ofstream(fresh) << text;
    fs::rename(fresh, resolv_);
  }
  std::string resolv() {
    std::ifstream in(resolv_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Builds and starts the task on first use and returns the same one until task_ is reset. A
  // change to record_ or desktop_ after that has no effect on the running task.
  ro::RouteTask& task() {
    if (!task_) {
      ro::RouteSettings settings;
      settings.environment = routes_;
      settings.resolv_conf = resolv_;
      settings.record = record_;
      settings.desktop = desktop_;
      // Keeps the outcomes in the order of the Configures; a Clear adds none, as the
      // systemd-resolved test counts on.
      settings.on_configured = [this](ro::ConfigureOutcome outcome) { outcomes_.push_back(std::move(outcome)); };
      task_.emplace(settings);
      // Runs start() to its end before the task is handed out, so the look-up of the physical
      // interface and the removal of leftovers from the record are already done.
      run_awaitable(task_->start());
      // Drops what start() sent, so that the lists tests compare begin with their own first
      // message. A test of start()'s requests has to build its task itself.
      routes_->forget_requests();
    }
    return *task_;
  }
  // Returns when the message has been handled, so table, state, log and files can be checked on
  // the next line. The first call also builds and starts the task.
  void send(ro::RouteOperationMessage message) { run_awaitable(task().handle(std::move(message))); }

  // Keeps the lines of one level under kTarget, in the order logged. Lines under another target
  // are left out and cannot upset a check that nothing was logged at err.
  std::vector<std::string> logged(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& record : capture_->sink().records()) {
      if (record.level == level && record.target == kTarget) out.push_back(record.message);
    }
    return out;
  }
  // The whole message has to match; a matching beginning is not enough.
  bool logged(spdlog::level::level_enum level, const std::string& message) {
    const auto all = logged(level);
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  fs::path dir_;
  fs::path resolv_;
  fs::path record_;
  std::shared_ptr<testing_support::FakeRoutes> routes_;
  // Resetting it loses the task's state in memory and nothing else, which is how tests play a
  // killed daemon: the next task() starts from the files and the table left over.
  std::optional<ro::RouteTask> task_;
  std::optional<telvo_protocol::log::ScopedCapture> capture_;
  // Empty: no system bus, the resolver file alone.
  std::shared_ptr<FakeDesktop> desktop_;
  std::vector<ro::ConfigureOutcome> outcomes_;
};

// ---- start ----------------------------------------------------------------------------------------

TEST_F(RouteTaskTest, StartRecordsThePhysicalInterface) {
  task();
  // Before a Configure only the physical interface is filled in: no global mode, empty lists, no
  // name server and an empty tunnel record.
  EXPECT_EQ(task().state(), (ro::RouteState{kPhysical, false, {}, {}, {}, address_v4(), NICInfo{}}));
  EXPECT_TRUE(logged(spdlog::level::info,
                     "got nic: Some(NICInfo { link_id: 2, name: \"eth0\", ip: 192.168.1.20, gateway: 192.168.1.1 })"));
  routes_->physical.reset();
  // The first task keeps what it found, so a new one has to start before the missing interface
  // shows up in the log.
  task_.reset();
  task();
  EXPECT_TRUE(logged(spdlog::level::info, "got nic: None"));
}

// ---- Configure --------------------------------------------------------------------------------------

TEST_F(RouteTaskTest, GlobalModeSendsTheServerExclusionTunnelAndHalfSpaceRoutesInOrder) {
  send(configure({"0.0.0.0/0", "10.0.0.0/8"}, {"192.168.0.0/16"}));
  const auto gw = a("192.168.1.1");
  const auto tun_gw = a("10.8.0.1");
  const std::vector<Request> expected{
      kDump,
      add("3.3.3.3", gw, std::nullopt),
      add("1.1.1.1", gw, std::nullopt),
      add("2.2.2.2", gw, std::nullopt),
      add("192.168.0.0/16", gw, std::nullopt),
      add("10.8.0.1", std::nullopt, 7, Order::InterfaceFirst),
      add("0.0.0.0/1", tun_gw, 7, Order::InterfaceFirst),
      add("128.0.0.0/1", tun_gw, 7, Order::InterfaceFirst),
      add("100.100.100.100/30", tun_gw, 7, Order::InterfaceFirst),
  };
  EXPECT_EQ(describe(routes_->requests()), describe(expected));
  EXPECT_TRUE(logged(spdlog::level::info, "route type: true, routes: 2, exclude_routes: 1"));
  EXPECT_TRUE(logged(spdlog::level::debug, "3.3.3.3 set to 192.168.1.1"));
  const auto& state = task().state();
  EXPECT_TRUE(state.global_mode);
  EXPECT_EQ(state.routes, prefixes({"0.0.0.0/0", "10.0.0.0/8"}));  // not used in global mode, kept as given
  EXPECT_EQ(state.exclude_routes, prefixes({"192.168.0.0/16"}));
  EXPECT_EQ(state.tun_nic, (NICInfo{7, "utun9", a("10.8.0.2"), tun_gw}));
  EXPECT_EQ(state.dns, tun_gw);
  // Global mode's look-ups go to the tunnel's server alone; the machine's come back on Clear.
  EXPECT_EQ(resolv(), "nameserver 10.8.0.1\n");
  EXPECT_EQ(routes_->opens(), 2);  // one connection per routine
}

TEST_F(RouteTaskTest, SplitModeSkipsTheRouteHoldingThePhysicalAddress) {
  routes_->physical = NICInfo{2, "eth0", a("10.1.2.3"), a("10.1.2.1")};
  send(configure({"10.0.0.0/8", "172.16.0.0/12"}, {"10.1.0.0/16"}));
  const std::vector<Request> expected{
      kDump,
      add("3.3.3.3", a("10.1.2.1"), std::nullopt),
      add("1.1.1.1", a("10.1.2.1"), std::nullopt),
      add("2.2.2.2", a("10.1.2.1"), std::nullopt),
      add("10.1.0.0/16", a("10.1.2.1"), std::nullopt),
      add("172.16.0.0/12", a("10.8.0.1"), 7),
  };
  EXPECT_EQ(describe(routes_->requests()), describe(expected));
  EXPECT_FALSE(task().state().global_mode);
  EXPECT_EQ(task().state().routes, prefixes({"172.16.0.0/12"}));
  EXPECT_EQ(task().state().exclude_routes, prefixes({"10.1.0.0/16"}));
  EXPECT_TRUE(logged(spdlog::level::info, "route type: false, routes: 2, exclude_routes: 1"));
  EXPECT_TRUE(logged(spdlog::level::info, "Add exclude route ok, dst = 10.1.0.0/16, gateway = 10.1.2.1"));
}

TEST_F(RouteTaskTest, AServerRouteAlreadyThereIsNotSentAgain) {
  // Same destination and gateway as the task would send, so the dump shows this server's route as
  // in place and its add is left out.
  routes_->set_table({nl::Route{p("1.1.1.1"), a("192.168.1.1"), std::nullopt}});
  // A local-table entry of the same address is no route of ours and is not counted.
  nl::RouteEntry local;
  // Filled in field by field as a dump entry, because it has to name its table and type, which a
  // plain nl::Route does not carry here.
  local.family = AF_INET;
  local.destination_length = 32;
  local.table = RT_TABLE_LOCAL;
  local.type = RTN_LOCAL;
  local.destination = a("2.2.2.2");
  routes_->other_tables = {local};
  send(configure({"10.0.0.0/8"}));
  EXPECT_TRUE(logged(spdlog::level::debug, "destinatin [1.1.1.1] already existed, skip ..."));
  const auto requests = routes_->requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), add("1.1.1.1", a("192.168.1.1"), std::nullopt)), 0);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), add("2.2.2.2", a("192.168.1.1"), std::nullopt)), 1);
}

// A refused exclusion leaves its list in both modes, a refused tunnel route in split mode. Global
// mode keeps its routes as given even when a half space or the tunnel gateway is refused, and a
// refused server touches neither list.
TEST_F(RouteTaskTest, RefusedRoutesLeaveTheirListsAndAreLoggedAsTheirKindSays) {
  // clang-format off
  const RefusalRow rows[] = {
      {.name = "split exclusion", .global = false, .refused = "192.168.0.0/16", .level = spdlog::level::err,
       .line = "Add exclude route error: Network is unreachable (os error 101), dst = 192.168.0.0/16, "
               "gateway = 192.168.1.1",
       .routes_left = {"10.0.0.0/8"}, .excludes_left = {"172.20.0.0/16"}},
      {.name = "split exclusion /32", .global = false, .refused = "9.9.9.9", .level = spdlog::level::err,
       .line = "Add exclude route error: Network is unreachable (os error 101), dst = 9.9.9.9, gateway = 192.168.1.1",
       .routes_left = {"10.0.0.0/8"}, .excludes_left = {"192.168.0.0/16", "172.20.0.0/16"}},
      {.name = "split tunnel route", .global = false, .refused = "10.0.0.0/8", .level = spdlog::level::err,
       .line = "the tunnel cannot carry: route 10.0.0.0/8 into the tunnel not set: Network is unreachable (os error 101)",
       .routes_left = {}, .excludes_left = {"192.168.0.0/16", "172.20.0.0/16"}},
      {.name = "global exclusion", .global = true, .refused = "192.168.0.0/16", .level = spdlog::level::trace,
       .line = "Add route error: Network is unreachable (os error 101), dst = 192.168.0.0/16, gateway = 192.168.1.1",
       .routes_left = {"0.0.0.0/0", "10.0.0.0/8"}, .excludes_left = {"172.20.0.0/16"}},
      {.name = "server", .global = false, .refused = "1.1.1.1", .level = spdlog::level::trace,
       .line = "Add route error: Network is unreachable (os error 101), dst = 1.1.1.1, gateway = 192.168.1.1",
       .routes_left = {"10.0.0.0/8"}, .excludes_left = {"192.168.0.0/16", "172.20.0.0/16"}},
      {.name = "tunnel gateway", .global = true, .refused = "10.8.0.1", .level = spdlog::level::trace,
       .line = "add new default failed to tun link:Network is unreachable (os error 101)",
       .routes_left = {"0.0.0.0/0", "10.0.0.0/8"}, .excludes_left = {"192.168.0.0/16", "172.20.0.0/16"}},
      {.name = "half space", .global = true, .refused = "128.0.0.0/1", .level = spdlog::level::trace,
       .line = "add new default failed:Network is unreachable (os error 101)",
       .routes_left = {"0.0.0.0/0", "10.0.0.0/8"}, .excludes_left = {"192.168.0.0/16", "172.20.0.0/16"}},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Gives the row a table, log and resolver file of its own, as requests, log lines and entries
    // of the row before would spoil the checks.
    SetUp();
    const Ipv4Network refused = p(row.refused);
    // The callback returns the errno to answer with, and 0 lets the request through. ENETUNREACH
    // is 101 on Linux, hence the "(os error 101)" in the expected lines.
    routes_->refuse = [refused](const Request& r) { return r.route.destination == refused ? ENETUNREACH : 0; };
    std::vector<const char*> routes{"10.0.0.0/8"};
    if (row.global) routes.insert(routes.begin(), "0.0.0.0/0");
    std::vector<const char*> excludes{"192.168.0.0/16", "172.20.0.0/16"};
    // Added for its own row alone and at the end, so the other rows' expected exclusions stay the
    // same two in the same order.
    if (std::string(row.refused) == "9.9.9.9") excludes.push_back("9.9.9.9");
    send(configure(routes, excludes));
    EXPECT_EQ(task().state().routes, prefixes(row.routes_left));
    EXPECT_EQ(task().state().exclude_routes, prefixes(row.excludes_left));
    if (!row.line.empty()) {
      EXPECT_TRUE(logged(row.level, row.line)) << row.line;
    } else {
      EXPECT_TRUE(logged(spdlog::level::err).empty());
      EXPECT_TRUE(logged(spdlog::level::trace).empty());
    }
    // Has to go before the next row: otherwise task() would return this one, which still holds the
    // table and paths of the fixture being torn down.
    task_.reset();
    TearDown();
  }
}

TEST_F(RouteTaskTest, EqualEntriesShareTheOutcomeRecordedLast) {
  int sent = 0;
  // The first of the two equal exclusions is refused, the second added: both stay listed.
  routes_->refuse = [&sent](const Request& r) {
    return r.op == Op::Add && r.route.destination == p("172.20.0.0/16") && sent++ == 0 ? ENETUNREACH : 0;
  };
  send(configure({"10.0.0.0/8"}, {"172.20.0.0/16", "172.20.0.0/16"}));
  // The outcome goes by destination, not by position in the list, so the later success speaks for
  // both entries.
  EXPECT_EQ(task().state().exclude_routes, prefixes({"172.20.0.0/16", "172.20.0.0/16"}));
}

// Routes into a device that is not there could only fail, and the tunnel could carry nothing.
TEST_F(RouteTaskTest, WithoutUtun9NoTunnelRouteIsSentAndTheConfigureFails) {
  // An empty tunnel means that there is no such device, which is another case than tun_error,
  // where reading it fails.
  routes_->tun.reset();
  send(configure({"10.0.0.0/8"}));
  for (const auto& request : routes_->requests()) {
    EXPECT_FALSE(request.op == Op::Add && request.route.destination == p("10.0.0.0/8")) << describe(request);
  }
  EXPECT_EQ(task().state().tun_nic, NICInfo{});
  // Nothing was installed, so nothing is listed that a later Clear would try to delete.
  EXPECT_TRUE(task().state().routes.empty());
  EXPECT_TRUE(logged(spdlog::level::err, "the tunnel cannot carry: no tunnel device utun9"));
}

TEST_F(RouteTaskTest, WhenTheTunnelCannotBeReadOnlyTheServerRoutesAndTheDnsEntryAreMade) {
  // EACCES is 13 on Linux, the number in the expected line. The servers' routes do not depend on
  // the tunnel, so they are still sent.
  routes_->tun_error = nl::Error{EACCES};
  send(configure({"10.0.0.0/8"}, {"192.168.0.0/16"}));
  EXPECT_TRUE(logged(spdlog::level::err, "get tun info error: Permission denied (os error 13)"));
  const auto requests = routes_->requests();
  ASSERT_EQ(requests.size(), 4u) << describe(requests);  // the dump and three server routes
  // Nothing was installed from the lists, so nothing of them may be deleted later.
  EXPECT_TRUE(task().state().routes.empty());
  EXPECT_TRUE(task().state().exclude_routes.empty());
  EXPECT_EQ(task().state().tun_nic, NICInfo{});
  // The name server entry is made without a readable tunnel too, in front of the machine's own
  // server, as split mode has it.
  EXPECT_EQ(resolv(), "nameserver 10.8.0.1\nnameserver 192.168.1.1\n");
}

TEST_F(RouteTaskTest, WithoutAPhysicalInterfaceOnlyTheDnsEntryIsMade) {
  // Emptied before the first send, so neither start() nor the Configure finds an interface to fall
  // back on.
  routes_->physical.reset();
  send(configure({"10.0.0.0/8"}, {"192.168.0.0/16"}));
  // Without a physical gateway there is nothing to point server routes at, so not even the dump
  // goes out.
  EXPECT_TRUE(routes_->requests().empty()) << describe(routes_->requests());
  EXPECT_TRUE(logged(spdlog::level::err, "no physical interface: no route configured"));
  EXPECT_EQ(resolv(), "nameserver 10.8.0.1\nnameserver 192.168.1.1\n");
  send(ro::operation::Clear{});
  EXPECT_EQ(describe(routes_->requests()), describe(std::vector<Request>{kDump}));  // nothing listed, nothing deleted
  // The entry is taken out though no route was installed: the name server is tracked apart from
  // the routes.
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
}

TEST_F(RouteTaskTest, AConnectionThatCannotBeOpenedIsLoggedAndTheTaskGoesOn) {
  // Fails the opening of the connection, before a request can be made. EMFILE is 24 on Linux.
  routes_->open_error = EMFILE;
  send(configure({"10.0.0.0/8"}, {"192.168.0.0/16"}));
  EXPECT_TRUE(logged(spdlog::level::err, "open route netlink socket error: Too many open files (os error 24)"));
  EXPECT_TRUE(task().state().routes.empty());
  EXPECT_TRUE(task().state().exclude_routes.empty());
  EXPECT_EQ(resolv(), "nameserver 10.8.0.1\nnameserver 192.168.1.1\n");
  send(ro::operation::Clear{});
  // The two removals inside a Clear, of the listed routes and of the servers' routes, each report
  // the failure with a line of their own.
  EXPECT_TRUE(logged(spdlog::level::err, "Failed to cleanup routes"));
  EXPECT_TRUE(logged(spdlog::level::err, "clear server route error: Too many open files (os error 24)"));
  // Editing the resolver file needs no connection, so the entry goes even though both route
  // removals failed.
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
  send(ro::operation::Cleanup{});
  EXPECT_TRUE(logged(spdlog::level::err, "purge routes error"));
}

TEST_F(RouteTaskTest, HighAvailabilityServersGetHostRoutesInGlobalModeOnly) {
  for (const bool global : {true, false}) {
    SCOPED_TRACE(global ? "global" : "split");
    SetUp();
    auto message = configure(global ? std::vector<const char*>{"0.0.0.0/0"} : std::vector<const char*>{"10.0.0.0/8"});
    // Has to be set on the message itself, since configure() takes the two lists alone.
    message.ha_servers = {a("4.4.4.4"), a("1.1.1.1"), a("5.5.5.5")};  // one shared with the main servers
    send(message);
    const auto expected = global ? std::vector<address_v4>{a("3.3.3.3"), a("1.1.1.1"), a("2.2.2.2"), a("4.4.4.4"),
                                                           a("5.5.5.5")}
                                 : std::vector<address_v4>{a("3.3.3.3"), a("1.1.1.1"), a("2.2.2.2")};
    EXPECT_EQ(task().state().servers, expected);
    const auto requests = routes_->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), add("4.4.4.4", a("192.168.1.1"), std::nullopt)),
              global ? 1 : 0);
    routes_->forget_requests();
    send(ro::operation::Clear{});
    const auto removals = routes_->requests();
    EXPECT_EQ(std::count(removals.begin(), removals.end(), del("5.5.5.5", a("192.168.1.1"), std::nullopt)),
              global ? 1 : 0);
    task_.reset();
    TearDown();
  }
}

TEST_F(RouteTaskTest, EachConfigureLooksThePhysicalInterfaceUpAgain) {
  send(configure({"0.0.0.0/0"}));
  send(ro::operation::Clear{});
  // The laptop moved: another network, another gateway.
  routes_->physical = NICInfo{3, "wlan0", a("172.30.0.9"), a("172.30.0.1")};
  routes_->forget_requests();
  send(configure({"0.0.0.0/0"}, {"192.168.0.0/16"}));
  auto requests = routes_->requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), add("3.3.3.3", a("172.30.0.1"), std::nullopt)), 1);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), add("192.168.0.0/16", a("172.30.0.1"), std::nullopt)), 1);
  EXPECT_TRUE(logged(spdlog::level::info,
                     "got nic: Some(NICInfo { link_id: 3, name: \"wlan0\", ip: 172.30.0.9, gateway: 172.30.0.1 })"));

  // While the tunnel's routes stand, the way out is the tunnel: the record found before stays, and
  // removal uses it.
  routes_->physical = NICInfo{7, "utun9", a("10.8.0.2"), a("10.8.0.1")};
  send(configure({"0.0.0.0/0"}, {"192.168.0.0/16"}));
  EXPECT_EQ(task().state().physical_nic, (NICInfo{3, "wlan0", a("172.30.0.9"), a("172.30.0.1")}));
  routes_->physical.reset();  // and with no interface at all, the same
  send(configure({"0.0.0.0/0"}, {"192.168.0.0/16"}));
  EXPECT_EQ(task().state().physical_nic, (NICInfo{3, "wlan0", a("172.30.0.9"), a("172.30.0.1")}));
  routes_->forget_requests();
  send(ro::operation::Clear{});
  requests = routes_->requests();
  // The deletion names the gateway the route was installed with; with another one it would not fit
  // the route in the table.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), del("3.3.3.3", a("172.30.0.1"), std::nullopt)), 1);
}

TEST_F(RouteTaskTest, TwoConfiguresListTheDnsServerTwiceAndLeaveNoRouteUntracked) {
  send(configure({"10.0.0.0/8", "10.9.0.0/16"}, {"192.168.0.0/16"}));
  routes_->forget_requests();
  send(configure({"10.0.0.0/8", "172.16.0.0/12"}, {"192.168.0.0/16", "172.20.0.0/16"}));
  // Each split-mode Configure puts its server in front once more, even if it is there already. The
  // Clear at the end takes both entries out.
  EXPECT_EQ(resolv(), "nameserver 10.8.0.1\nnameserver 10.8.0.1\nnameserver 192.168.1.1\n");
  // The route the second no longer names goes; what the first installed and the table still
  // holds is not sent again, and stays listed with what the second added.
  const std::vector<Request> expected{
      del("10.9.0.0/16", a("10.8.0.1"), 7),
      kDump,
      kDump,
      add("172.20.0.0/16", a("192.168.1.1"), std::nullopt),
      add("172.16.0.0/12", a("10.8.0.1"), 7),
  };
  // The dropped route is deleted before anything new is added. A first Configure dumps the table
  // once; here a second dump joins it, since there are listed routes that may or may not still
  // stand.
  EXPECT_EQ(describe(routes_->requests()), describe(expected));
  EXPECT_EQ(task().state().routes, prefixes({"10.0.0.0/8", "172.16.0.0/12"}));
  EXPECT_EQ(task().state().exclude_routes, prefixes({"192.168.0.0/16", "172.20.0.0/16"}));
  EXPECT_TRUE(logged(spdlog::level::err).empty());
  EXPECT_TRUE(logged(spdlog::level::debug, "route [10.0.0.0/8] already in place, skip ..."));
  send(ro::operation::Clear{});
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
  // An empty table shows that the state lost sight of no route over the two Configures: whatever
  // was installed was also deleted.
  EXPECT_TRUE(routes_->table().empty()) << routes_->table().size();
}

TEST_F(RouteTaskTest, AnUnreadableResolverFileIsLoggedAndLeftAlone) {
  // The parser does not know this option and gives up on the file as a whole. Nothing is written,
  // so no line it could not read is lost.
  write_resolv("nameserver 192.168.1.1\noptions frobnicate\n");
  send(configure({"10.0.0.0/8"}));
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\noptions frobnicate\n");
  ASSERT_EQ(logged(spdlog::level::err).size(), 1u);
  // rfind with position 0 finds the text only at the very beginning, so this checks the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(logged(spdlog::level::err)[0].rfind("resolv parse err:", 0), 0u);
}

// ---- routes follow the kernel -----------------------------------------------------------------------

// The fake table, one row per route: "10.20.0.0/16 via 10.8.0.1 oif 7", "3.3.3.3 via 192.168.1.1".
std::set<std::string> rows(const std::vector<nl::Route>& table) {
  // A set forgets the order of the routes: the tests using it ask what stands in the table, not
  // when it got there.
  std::set<std::string> out;
  for (const auto& route : table) {
    std::string row = route.destination.to_string();
    if (route.gateway) row += " via " + route.gateway->to_string();
    if (route.output_interface) row += " oif " + std::to_string(*route.output_interface);
    out.insert(row);
  }
  return out;
}

// Takes the table by value and returns the shortened copy. The fake's own table changes only when
// the caller gives the result to set_table().
std::vector<nl::Route> without(std::vector<nl::Route> table, const std::function<bool(const nl::Route&)>& lost) {
  std::erase_if(table, lost);
  return table;
}

// Looks at the destination alone, whichever gateway or interface the route has.
bool to(const nl::Route& route, const char* destination) {
  return route.destination == p(destination);
}

TEST_F(RouteTaskTest, WhatTheTableLostBehindTheTasksBackIsPutBackByTheNextConfigure) {
  struct Row {
    const char* name;
    std::vector<const char*> routes;
    // True for the routes that vanish from the table between the two Configures.
    std::function<bool(const nl::Route&)> lost;
  };
  const auto physical_gw = a("192.168.1.1");
  const Row rows_lost[] = {
      {"split route", {"10.20.0.0/16", "10.30.0.0/16"}, [](const nl::Route& r) { return to(r, "10.20.0.0/16"); }},
      {"split exclusion", {"10.20.0.0/16"}, [](const nl::Route& r) { return to(r, "192.0.2.0/24"); }},
      {"global exclusion", {"0.0.0.0/0"}, [](const nl::Route& r) { return to(r, "192.0.2.0/24"); }},
      {"global half space", {"0.0.0.0/0"}, [](const nl::Route& r) { return to(r, "128.0.0.0/1"); }},
      {"server", {"10.20.0.0/16"}, [](const nl::Route& r) { return to(r, "1.1.1.1"); }},
      // Wi-Fi lost, or suspend and resume: every route through the physical gateway goes.
      {"split, physical interface flushed", {"10.20.0.0/16"},
       [physical_gw](const nl::Route& r) { return r.gateway == physical_gw; }},
      {"global, physical interface flushed", {"0.0.0.0/0"},
       [physical_gw](const nl::Route& r) { return r.gateway == physical_gw; }},
  };
  for (const auto& row : rows_lost) {
    SCOPED_TRACE(row.name);
    SetUp();
    const auto message = configure(row.routes, {"192.0.2.0/24", "198.51.100.0/24"});
    send(message);
    // Taken before the loss: the second Configure has to bring back exactly this table and this
    // state.
    const auto configured = routes_->table();
    const auto state = task().state();
    // The negation turns the filter round, so this holds the routes that vanish. For a flushed
    // physical interface they are three servers and two exclusions, 5 routes.
    const auto lost = without(configured, [&](const nl::Route& r) { return !row.lost(r); });
    // A row whose condition fits no route would test nothing and still pass; this stops it.
    ASSERT_FALSE(lost.empty());
    routes_->set_table(without(configured, row.lost));
    routes_->forget_requests();
    // The same message again: what has changed in between is the table, not the request.
    send(message);
    EXPECT_EQ(rows(routes_->table()), rows(configured));
    EXPECT_EQ(task().state(), state);
    // Only what was lost is sent again.
    const auto requests = routes_->requests();
    const auto adds = std::count_if(requests.begin(), requests.end(), [](const Request& r) { return r.op == Op::Add; });
    const auto tunnel_gateway = std::count(requests.begin(), requests.end(),
                                           add("10.8.0.1", std::nullopt, 7, Order::InterfaceFirst));
    const auto service_range = std::count(requests.begin(), requests.end(),
                                          add("100.100.100.100/30", a("10.8.0.1"), 7, Order::InterfaceFirst));
    EXPECT_EQ(static_cast<std::size_t>(adds - tunnel_gateway - service_range), lost.size()) << describe(requests);
    EXPECT_TRUE(logged(spdlog::level::err).empty());
    // Two things are checked before the record is used: that it could be read, and that there is
    // one.
    auto record = ro::route_record::load(record_);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->exclude_routes, prefixes({"192.0.2.0/24", "198.51.100.0/24"}));
    task_.reset();
    TearDown();
  }
}

TEST_F(RouteTaskTest, ADumpCutShortLeavesWhatIsOursListedWhenTheKernelSaysItIsThere) {
  const auto message = configure({"10.20.0.0/16"}, {"192.0.2.0/24"});
  send(message);
  const auto state = task().state();
  // Set after the first Configure, which needed a full dump. The second cannot learn from the
  // table what is in place and has to go by the kernel's answer to each add.
  routes_->dump_error = EINTR;
  send(message);
  // Every add is refused as present: the table still holds them, and they are still ours.
  EXPECT_EQ(task().state(), state);
  EXPECT_TRUE(logged(spdlog::level::err).empty());
  auto record = ro::route_record::load(record_);
  ASSERT_TRUE(record && *record);
  // The record must agree with the state: dropping the exclusion here would leave it behind after
  // a crash.
  EXPECT_EQ((*record)->exclude_routes, prefixes({"192.0.2.0/24"}));
  // Split mode's removal works from a dump, so the Clear needs a whole one again.
  routes_->dump_error = 0;
  send(ro::operation::Clear{});
  EXPECT_TRUE(routes_->table().empty());
}

TEST_F(RouteTaskTest, AReplacedTunnelDeviceTakesItsRoutesAndTheNextConfigureLaysThemOnTheNewOne) {
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "global" : "split");
    SetUp();
    const auto message = configure(global ? std::vector<const char*>{"0.0.0.0/0"}
                                          : std::vector<const char*>{"10.20.0.0/16"},
                                   {"192.0.2.0/24"});
    send(message);
    // A Connect makes utun9 anew: the kernel drops every route through the old device.
    routes_->set_table(without(routes_->table(), [](const nl::Route& r) { return r.output_interface == 7u; }));
    // A new device gets a new index, so routes installed with oif 7 no longer fit the tunnel,
    // although name and addresses are the same.
    routes_->tun->link_id = 9;
    routes_->forget_requests();
    send(message);
    const auto tun_gw = a("10.8.0.1");
    // The four routes through the physical gateway were not touched by the change of device and
    // are the same in both modes.
    std::set<std::string> expected = {"3.3.3.3 via 192.168.1.1", "1.1.1.1 via 192.168.1.1",
                                      "2.2.2.2 via 192.168.1.1", "192.0.2.0/24 via 192.168.1.1"};
    if (global) {
      expected.insert({"10.8.0.1 oif 9", "0.0.0.0/1 via 10.8.0.1 oif 9", "128.0.0.0/1 via 10.8.0.1 oif 9",
                       "100.100.100.100/30 via 10.8.0.1 oif 9"});
    } else {
      expected.insert("10.20.0.0/16 via 10.8.0.1 oif 9");
    }
    EXPECT_EQ(rows(routes_->table()), expected);
    EXPECT_EQ(task().state().tun_nic.link_id, 9u);
    // The old device's routes are let go: their deletion finds them gone, which is no fault.
    const auto requests = routes_->requests();
    // The deletion still names link 7, the device the route was installed on. Naming link 9 would
    // aim it at the route about to be laid there.
    EXPECT_EQ(std::count(requests.begin(), requests.end(),
                         del(global ? "0.0.0.0/1" : "10.20.0.0/16", tun_gw, 7)),
              1)
        << describe(requests);
    const std::string gone = global ? "0.0.0.0/1" : "10.20.0.0/16";
    // A deletion that finds nothing is logged at trace and counts as done.
    EXPECT_TRUE(logged(spdlog::level::trace, "destination [" + gone + "] not exists, skip..."));
    EXPECT_TRUE(logged(spdlog::level::err).empty());
    routes_->forget_requests();
    send(ro::operation::Clear{});
    // Global mode's removal leaves the service range in place, now on link 9; split mode did not
    // install it.
    EXPECT_EQ(rows(routes_->table()),
              global ? std::set<std::string>{"100.100.100.100/30 via 10.8.0.1 oif 9"} : std::set<std::string>{});
    task_.reset();
    TearDown();
  }
}

TEST_F(RouteTaskTest, ASecondConfigureTakesOutWhatItNoLongerNames) {
  struct Row {
    const char* name;
    std::vector<const char*> first_routes;
    std::vector<const char*> first_excludes;
    std::vector<const char*> second_routes;
    std::vector<const char*> second_excludes;
    std::set<std::string> tunnel_after;  // besides the servers' and exclusions' routes
    // What a Clear after the second Configure leaves in the table, since its removal follows the
    // mode of that second Configure.
    std::set<std::string> after_clear;
  };
  // What global mode lays through the tunnel, the same whatever exclusions are given.
  const std::set<std::string> global_tunnel = {"10.8.0.1 oif 7", "0.0.0.0/1 via 10.8.0.1 oif 7",
                                               "128.0.0.0/1 via 10.8.0.1 oif 7",
                                               "100.100.100.100/30 via 10.8.0.1 oif 7"};
  // clang-format off
  const Row rows_shorter[] = {
      {.name = "split, shorter lists", .first_routes = {"10.20.0.0/16", "10.30.0.0/16"},
       .first_excludes = {"192.0.2.0/24", "198.51.100.0/24"}, .second_routes = {"10.20.0.0/16"},
       .second_excludes = {"192.0.2.0/24"}, .tunnel_after = {"10.20.0.0/16 via 10.8.0.1 oif 7"}, .after_clear = {}},
      {.name = "global, shorter exclusions", .first_routes = {"0.0.0.0/0"},
       .first_excludes = {"192.0.2.0/24", "198.51.100.0/24"}, .second_routes = {"0.0.0.0/0"},
       .second_excludes = {"192.0.2.0/24"}, .tunnel_after = global_tunnel,
       .after_clear = {"100.100.100.100/30 via 10.8.0.1 oif 7"}},
      {.name = "split, then global", .first_routes = {"10.20.0.0/16"}, .first_excludes = {"198.51.100.0/24"},
       .second_routes = {"0.0.0.0/0"}, .second_excludes = {"192.0.2.0/24"}, .tunnel_after = global_tunnel,
       .after_clear = {"100.100.100.100/30 via 10.8.0.1 oif 7"}},
      // The service range stays, as after a removal; so does the tunnel gateway's host route, which
      // only global mode's removal takes (utun9 takes it when it goes).
      {.name = "global, then split", .first_routes = {"0.0.0.0/0"}, .first_excludes = {"198.51.100.0/24"},
       .second_routes = {"10.20.0.0/16"}, .second_excludes = {"192.0.2.0/24"},
       .tunnel_after = {"10.8.0.1 oif 7", "10.20.0.0/16 via 10.8.0.1 oif 7", "100.100.100.100/30 via 10.8.0.1 oif 7"},
       .after_clear = {"10.8.0.1 oif 7", "100.100.100.100/30 via 10.8.0.1 oif 7"}},
  };
  // clang-format on
  for (const auto& row : rows_shorter) {
    SCOPED_TRACE(row.name);
    SetUp();
    send(configure(row.first_routes, row.first_excludes));
    send(configure(row.second_routes, row.second_excludes));
    auto expected = row.tunnel_after;
    expected.insert({"3.3.3.3 via 192.168.1.1", "1.1.1.1 via 192.168.1.1", "2.2.2.2 via 192.168.1.1",
                     "192.0.2.0/24 via 192.168.1.1"});
    // Comparing the whole table also catches routes of the first Configure that stayed behind,
    // which a search for the new ones would miss.
    EXPECT_EQ(rows(routes_->table()), expected);
    EXPECT_EQ(task().state().exclude_routes, prefixes({"192.0.2.0/24"}));
    auto record = ro::route_record::load(record_);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->exclude_routes, prefixes({"192.0.2.0/24"}));
    EXPECT_TRUE(logged(spdlog::level::err).empty());
    send(ro::operation::Clear{});
    EXPECT_EQ(rows(routes_->table()), row.after_clear);
    task_.reset();
    TearDown();
  }
}

TEST_F(RouteTaskTest, ANewPhysicalGatewayBetweenTwoConfiguresMovesTheServersAndExclusions) {
  send(configure({"10.20.0.0/16"}, {"192.0.2.0/24"}));
  // Same link and address, with only the gateway moved from .1 to .254, so comparing the interface
  // alone would not notice the change.
  routes_->physical = NICInfo{2, "eth0", a("192.168.1.20"), a("192.168.1.254")};
  send(configure({"10.20.0.0/16"}, {"192.0.2.0/24"}));
  EXPECT_EQ(rows(routes_->table()),
            (std::set<std::string>{"3.3.3.3 via 192.168.1.254", "1.1.1.1 via 192.168.1.254",
                                   "2.2.2.2 via 192.168.1.254", "192.0.2.0/24 via 192.168.1.254",
                                   "10.20.0.0/16 via 10.8.0.1 oif 7"}));
  auto record = ro::route_record::load(record_);
  ASSERT_TRUE(record && *record);
  // A start after a crash deletes by the recorded gateway, so it has to move along with the
  // routes.
  EXPECT_EQ((*record)->gateway, a("192.168.1.254"));
  send(ro::operation::Clear{});
  EXPECT_TRUE(routes_->table().empty());
}

TEST_F(RouteTaskTest, ANewTunnelDnsServerTakesTheOldEntryOut) {
  send(configure({"10.20.0.0/16"}));
  auto message = configure({"10.20.0.0/16"});
  message.dns = a("10.9.0.1");
  send(message);
  // A changed server replaces the old entry, whereas the same server configured twice is listed
  // twice.
  EXPECT_EQ(resolv(), "nameserver 10.9.0.1\nnameserver 192.168.1.1\n");
  send(ro::operation::Clear{});
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
}

// ---- Clear and Cleanup -------------------------------------------------------------------------------

TEST_F(RouteTaskTest, GlobalClearDeletesAllButTheServiceRangeAndTheDnsEntry) {
  // Carries a comment and a search line to show what a rewrite does with them: the search line is
  // kept, this comment is not.
  write_resolv("# local\nnameserver 192.168.1.1\nsearch lan\n");
  send(configure({"0.0.0.0/0"}, {"192.168.0.0/16"}));
  routes_->forget_requests();
  send(ro::operation::Clear{});
  const auto gw = a("192.168.1.1");
  const auto tun_gw = a("10.8.0.1");
  // Global mode deletes from its own lists, without a dump. The servers' routes go last, so they
  // still stand while the half spaces are being taken out.
  const std::vector<Request> expected{
      del("10.8.0.1", std::nullopt, 7),         del("192.168.0.0/16", gw, std::nullopt),
      del("0.0.0.0/1", tun_gw, 7),              del("128.0.0.0/1", tun_gw, 7),
      del("3.3.3.3", gw, std::nullopt),         del("1.1.1.1", gw, std::nullopt),
      del("2.2.2.2", gw, std::nullopt),
  };
  EXPECT_EQ(describe(routes_->requests()), describe(expected));
  ASSERT_EQ(routes_->table().size(), 1u);
  EXPECT_EQ(routes_->table()[0].destination, p("100.100.100.100/30"));
  EXPECT_TRUE(logged(spdlog::level::info, "clear route routes:1, excludes: 1"));
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\nsearch lan\n");
  EXPECT_TRUE(task().state().exclude_routes.empty());
}

TEST_F(RouteTaskTest, CleanupDeletesTheSameRoutesAndKeepsTheDnsEntry) {
  send(configure({"0.0.0.0/0"}, {"192.168.0.0/16"}));
  // The tunnel's entry is in this text; Cleanup must leave the file exactly so.
  const auto after_configure = resolv();
  send(ro::operation::Cleanup{});
  std::vector<std::string> remaining;
  for (const auto& route : routes_->table()) remaining.push_back(route.destination.to_string());
  EXPECT_EQ(remaining, std::vector<std::string>{"100.100.100.100/30"});
  EXPECT_EQ(resolv(), after_configure);
  // This line belongs to Clear. Its absence shows that Cleanup does not run through that part.
  EXPECT_FALSE(logged(spdlog::level::info, "clear route routes:1, excludes: 1"));
}

TEST_F(RouteTaskTest, SplitClearDeletesWhatTheDumpListsAndForgetsTheRest) {
  send(configure({"10.0.0.0/8", "172.16.0.0/12"}, {"192.168.0.0/16"}));
  // Somebody took 172.16.0.0/12 away meanwhile.
  auto table = routes_->table();
  std::erase_if(table, [](const nl::Route& r) { return r.destination == p("172.16.0.0/12"); });
  routes_->set_table(table);
  routes_->forget_requests();
  send(ro::operation::Clear{});
  EXPECT_TRUE(logged(spdlog::level::info, "execute purge_routes"));
  EXPECT_TRUE(logged(spdlog::level::trace, "destination [172.16.0.0/12] not exists, skip..."));
  const std::vector<Request> expected{
      kDump,
      del("10.0.0.0/8", a("10.8.0.1"), std::nullopt),
      del("192.168.0.0/16", a("192.168.1.1"), std::nullopt),
      del("3.3.3.3", a("192.168.1.1"), std::nullopt),
      del("1.1.1.1", a("192.168.1.1"), std::nullopt),
      del("2.2.2.2", a("192.168.1.1"), std::nullopt),
  };
  EXPECT_EQ(describe(routes_->requests()), describe(expected));
  // What is gone already is forgotten, not kept for a removal that could never succeed.
  EXPECT_TRUE(task().state().routes.empty());
  EXPECT_TRUE(task().state().exclude_routes.empty());
  EXPECT_TRUE(routes_->table().empty());
}

TEST_F(RouteTaskTest, ARemovalForgetsWhatIsAlreadyGone) {
  // Both modes with both messages: the two modes delete in different ways, and Clear and Cleanup
  // differ in what becomes of the name server entry.
  for (const bool global : {false, true}) {
    for (const bool clear : {true, false}) {
      SCOPED_TRACE(std::string(global ? "global" : "split") + (clear ? ", Clear" : ", Cleanup"));
      SetUp();
      send(configure(global ? std::vector<const char*>{"0.0.0.0/0"} : std::vector<const char*>{"10.20.0.0/16"},
                     {"192.0.2.0/24"}));
      // Somebody flushed the table meanwhile.
      routes_->set_table({});
      if (clear) {
        send(ro::operation::Clear{});
      } else {
        send(ro::operation::Cleanup{});
      }
      EXPECT_TRUE(logged(spdlog::level::err).empty());
      EXPECT_TRUE(logged(spdlog::level::trace, "destination [192.0.2.0/24] not exists, skip..."));
      EXPECT_TRUE(logged(spdlog::level::trace, "destination [3.3.3.3] not exists, skip..."));
      // Global mode installs half spaces for its routes and not the list's own entries, so there
      // is no line for a listed route to look for.
      if (!global) {
        EXPECT_TRUE(logged(spdlog::level::trace, "destination [10.20.0.0/16] not exists, skip..."));
      }
      EXPECT_TRUE(task().state().exclude_routes.empty());
      if (!global) {
        EXPECT_TRUE(task().state().routes.empty());
      }
      // Cleanup leaves the name server entry, and the record keeps it alone (and, in global mode,
      // the machine's servers it holds out of the file).
      if (clear) {
        EXPECT_FALSE(fs::exists(record_));
      } else {
        // Cleanup has emptied both lists, and the gateway stays in the record beside them. The
        // held servers appear in global mode alone, as split mode leaves them in the file.
        EXPECT_EQ(read_file(record_), std::string("{\"dns\":\"10.8.0.1\",") +
                                          (global ? "\"dns_servers_held\":[\"192.168.1.1\"]," : "") +
                                          "\"exclude_routes\":[],\"gateway\":\"192.168.1.1\",\"servers\":[]}\n");
      }
      task_.reset();
      TearDown();
    }
  }
}

// A refused deletion keeps the route listed, since it still stands, and forgets the rest.
// Forgetting it as well would leave a route in the table that no later Clear knows of.
TEST_F(RouteTaskTest, RefusedDeletionsStayListedAndAreSentAgain) {
  // clang-format off
  const RefusalRow rows[] = {
      {.name = "split route", .global = false, .refused = "10.0.0.0/8", .level = spdlog::level::err,
       .line = "Failed to delete route: 10.0.0.0/8, msg: Operation not permitted (os error 1)",
       .routes_left = {"10.0.0.0/8"}, .excludes_left = {}},
      {.name = "split exclusion /32", .global = false, .refused = "10.1.2.3", .level = spdlog::level::err,
       .line = "Failed to delete exclude route in purge_routes: 10.1.2.3, msg: Operation not permitted (os error 1)",
       .routes_left = {}, .excludes_left = {"10.1.2.3"}},
      {.name = "split exclusion", .global = false, .refused = "10.1.0.0/16", .level = spdlog::level::err,
       .line = "Failed to delete exclude route in purge_routes: 10.1.0.0/16, msg: Operation not permitted (os error 1)",
       .routes_left = {}, .excludes_left = {"10.1.0.0/16"}},
      {.name = "global exclusion", .global = true, .refused = "10.1.0.0/16", .level = spdlog::level::trace,
       .line = "Failed to delete exclude route: 10.1.0.0/16, msg: Operation not permitted (os error 1)",
       .routes_left = {"0.0.0.0/0"}, .excludes_left = {"10.1.0.0/16"}},
      {.name = "global half space", .global = true, .refused = "0.0.0.0/1", .level = spdlog::level::trace,
       .line = "Delete global route entry error:Operation not permitted (os error 1)", .routes_left = {"0.0.0.0/0"},
       .excludes_left = {}},
      {.name = "server", .global = false, .refused = "2.2.2.2", .level = spdlog::level::trace,
       .line = "failed to delete route: 2.2.2.2, error = Operation not permitted (os error 1)", .routes_left = {},
       .excludes_left = {}},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    const bool host_exclusion = std::string(row.refused) == "10.1.2.3";
    std::vector<const char*> routes{row.global ? "0.0.0.0/0" : "10.0.0.0/8"};
    std::vector<const char*> excludes{host_exclusion ? "10.1.2.3" : "10.1.0.0/16"};
    send(configure(routes, excludes));
    const Ipv4Network refused = p(row.refused);
    // Set after the Configure and limited to removals, so the routes are really installed before
    // the table starts to refuse. EPERM is 1 on Linux.
    routes_->refuse = [refused](const Request& r) {
      return r.op == Op::Remove && r.route.destination == refused ? EPERM : 0;
    };
    send(ro::operation::Clear{});
    EXPECT_TRUE(logged(row.level, row.line)) << row.line;
    EXPECT_EQ(task().state().routes, prefixes(row.routes_left));
    EXPECT_EQ(task().state().exclude_routes, prefixes(row.excludes_left));
    // A later Clear sends the refused one again.
    routes_->refuse = nullptr;
    routes_->forget_requests();
    send(ro::operation::Clear{});
    const auto requests = routes_->requests();
    // For the server's row both lists are empty by now, so this is the one check that the refused
    // server is still remembered.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [&](const Request& r) { return r.op == Op::Remove && r.route.destination == refused; }));
    task_.reset();
    TearDown();
  }
}

// A tunnel device gone by the next Configure (another Connect made none) takes the routes into
// it and the exclusions out: nothing of them stays, and nothing new is pointed at no device.
TEST_F(RouteTaskTest, ATunnelGoneByTheNextConfigureLeavesNoRouteOfEither) {
  send(configure({"10.0.0.0/8"}, {"192.168.0.0/16"}));
  // Taken away after the first Configure, so its routes are installed and listed when the second
  // finds no device.
  routes_->tun.reset();
  routes_->forget_requests();
  send(configure({"10.9.0.0/16"}, {"172.20.0.0/16"}));
  ASSERT_EQ(task().state().tun_nic, NICInfo{});
  const auto requests = routes_->requests();
  // One route into the tunnel and one around it: with the tunnel gone the exclusion has no purpose
  // and must go as well.
  for (const char* gone : {"10.0.0.0/8", "192.168.0.0/16"}) {
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const Request& r) {
      return r.op == Op::Remove && r.route.destination == p(gone);
    })) << gone << "\n" << describe(requests);
  }
  EXPECT_FALSE(std::any_of(requests.begin(), requests.end(), [](const Request& r) {
    return r.op == Op::Add && (r.route.destination == p("10.9.0.0/16") || r.route.destination == p("172.20.0.0/16"));
  })) << describe(requests);
  EXPECT_TRUE(task().state().routes.empty());
  EXPECT_TRUE(task().state().exclude_routes.empty());
}

TEST_F(RouteTaskTest, ClearBeforeAnyConfigureDumpsAndRewritesTheFileOnly) {
  // Holds no entry of the tunnel's, yet the Clear writes the file anew: the comment and the empty
  // line are gone afterwards.
  write_resolv("# home router\nnameserver 192.168.1.1\n\n");
  send(ro::operation::Clear{});
  EXPECT_EQ(describe(routes_->requests()), describe(std::vector<Request>{kDump}));
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
  EXPECT_TRUE(logged(spdlog::level::info, "clear route routes:0, excludes: 0"));
}

// ---- systemd-resolved and NetworkManager ------------------------------------------------------

// Where resolved manages DNS its stub file is resolved's: the tunnel's server goes to utun9's link
// (every name in global mode), the link is recorded and reverted on Clear, and the file is never
// rewritten, not even by the Clear of a window that never connected.
TEST_F(RouteTaskTest, WhereResolvedManagesDnsTheLinkIsToldAndTheStubFileLeftAlone) {
  const std::string stub = "# This is resolved's stub.\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
  write_resolv(stub);
  // Given before the first send, because the settings take the pointer when the task is built.
  desktop_ = std::make_shared<FakeDesktop>();
  desktop_->resolved = false;  // the stub alone says so: the first call starts it
  // This Clear must make no call to the desktop: the list compared after the Configure begins with
  // keep_unmanaged.
  send(ro::operation::Clear{});
  send(configure({"0.0.0.0/0"}, {}));
  EXPECT_EQ(desktop_->calls, (std::vector<std::string>{"keep_unmanaged utun9", "set_link 7 10.8.0.1 global"}));
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].failure, std::nullopt);
  // The link's index is recorded, as without it a start after a crash could not tell which link to
  // revert.
  EXPECT_NE(read_file(record_).find("\"resolved_link\":7"), std::string::npos) << read_file(record_);
  desktop_->resolved = true;
  send(ro::operation::Clear{});
  EXPECT_EQ(desktop_->calls.back(), "revert_link 7");
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(resolv(), stub);

  // Drops the calls of the global part, so the split-mode Configure is compared by itself. The
  // link is the same; only the routing given with it differs.
  desktop_->calls.clear();
  send(configure({"10.0.0.0/8"}, {}));
  EXPECT_EQ(desktop_->calls, (std::vector<std::string>{"keep_unmanaged utun9", "set_link 7 10.8.0.1 split"}));
  EXPECT_EQ(resolv(), stub);
}

// In global mode a resolved that cannot be told would leave every look-up on the LAN: the
// Configure fails. Split mode's look-ups reach the LAN's servers either way: logged only.
TEST_F(RouteTaskTest, AGlobalConfigureThatCannotTellResolvedFails) {
  write_resolv("nameserver 127.0.0.53\n");
  desktop_ = std::make_shared<FakeDesktop>();
  // Both Configures below are refused in the same way, so the different outcomes come from the
  // mode alone.
  desktop_->refuse_links = true;
  send(configure({"0.0.0.0/0"}, {}));
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].failure,
            std::optional<std::string>(
                "the tunnel's name server not given to systemd-resolved: systemd-resolved refused SetLinkDNS"));
  send(configure({"10.0.0.0/8"}, {}));
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(outcomes_[1].failure, std::nullopt);
  EXPECT_TRUE(logged(spdlog::level::err, "systemd-resolved refused SetLinkDNS"));
  // A failed call to resolved does not fall back on the file: the stub stays without the tunnel's
  // server.
  EXPECT_EQ(resolv(), "nameserver 127.0.0.53\n");
}

// Without resolved the file is edited as ever; NetworkManager is still asked to keep off utun9.
TEST_F(RouteTaskTest, WithoutResolvedTheFileCarriesTheTunnelsServer) {
  desktop_ = std::make_shared<FakeDesktop>();
  desktop_->resolved = false;
  send(configure({"10.0.0.0/8"}, {}));
  EXPECT_EQ(desktop_->calls, (std::vector<std::string>{"keep_unmanaged utun9"}));
  EXPECT_EQ(resolv(), "nameserver 10.8.0.1\nnameserver 192.168.1.1\n");
  send(ro::operation::Clear{});
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
}

// A killed daemon's record names the link resolved was told of: the next start reverts it.
TEST_F(RouteTaskTest, StartRevertsTheLinkAKilledRunLeftWithResolved) {
  fs::create_directories(record_.parent_path());
  // Names a link but no name server, server or exclusion, so the revert is the only thing the
  // start has to do on the desktop.
  std::ofstream(record_) << R"({"exclude_routes":[],"gateway":"192.168.1.1","resolved_link":9,"servers":[]})";
  desktop_ = std::make_shared<FakeDesktop>();
  task();
  EXPECT_EQ(desktop_->calls, (std::vector<std::string>{"revert_link 9"}));
  // With the link reverted and both lists empty there is nothing left to remember, and the record
  // goes.
  EXPECT_FALSE(fs::exists(record_));
}

// ---- the record of what outlives the daemon ------------------------------------------------------

TEST_F(RouteTaskTest, TheRecordFollowsWhatIsInPlaceOutsideTheTunnel) {
  send(configure({"0.0.0.0/0"}, {"192.168.0.0/16"}));
  // Routes into the tunnel are missing on purpose: the kernel drops them with the device. What
  // would outlive the daemon is here: exclusions, servers, the gateway they go through and the
  // changes to the resolver file.
  EXPECT_EQ(read_file(record_),
            "{\"dns\":\"10.8.0.1\",\"dns_servers_held\":[\"192.168.1.1\"],\"exclude_routes\":[\"192.168.0.0/16\"],"
            "\"gateway\":\"192.168.1.1\",\"servers\":[\"3.3.3.3\",\"1.1.1.1\",\"2.2.2.2\"]}\n");
  // Cleanup takes the routes and leaves the name server entry, which the record still holds.
  send(ro::operation::Cleanup{});
  EXPECT_EQ(read_file(record_),
            "{\"dns\":\"10.8.0.1\",\"dns_servers_held\":[\"192.168.1.1\"],\"exclude_routes\":[],"
            "\"gateway\":\"192.168.1.1\",\"servers\":[]}\n");
  send(ro::operation::Clear{});
  // The name server entry was the last thing held, so the file goes with it and the next start
  // finds nothing to do.
  EXPECT_FALSE(fs::exists(record_));
}

// `options rotate` would send every other look-up to the machine's own server first: held out
// while global mode is connected, recorded while it is, and back with Clear, a split-mode
// Configure or the start after a crash.
TEST_F(RouteTaskTest, GlobalModeHoldsRotateOutOfTheResolverFileUntilItEnds) {
  // The machine's file and, below it, the same file as global mode leaves it: the tunnel's server
  // alone, with the old server and the option held out.
  const std::string machines = "# Generated by resolvconf\nnameserver 192.168.1.1\noptions rotate\n";
  const std::string global = "# Generated by resolvconf\nnameserver 10.8.0.1\n";
  write_resolv(machines);
  send(configure({"0.0.0.0/0"}));
  EXPECT_EQ(resolv(), global);
  EXPECT_NE(read_file(record_).find("\"dns_rotate_held\":true"), std::string::npos) << read_file(record_);
  // A manager's rewrite with the option is put right again.
  write_resolv(machines);
  // Called by hand after the rewrite. It has to take out the server and the option again as well
  // as put the tunnel's server first.
  task().keep_dns_first();
  EXPECT_EQ(resolv(), global);
  send(ro::operation::Clear{});
  // Nothing in the file tells of the held lines, so an exact match shows that they came back from
  // what the task had kept.
  EXPECT_EQ(resolv(), machines);

  send(configure({"0.0.0.0/0"}));
  EXPECT_EQ(resolv(), global);
  send(configure({"10.0.0.0/8"}));  // as any second Configure, it lists the server once more
  EXPECT_EQ(resolv(),
            "# Generated by resolvconf\nnameserver 10.8.0.1\nnameserver 10.8.0.1\nnameserver 192.168.1.1\n"
            "options rotate\n");
  // The server and the option are in the file again, so the record must not claim to hold them; a
  // later start would otherwise give them back a second time.
  EXPECT_EQ(read_file(record_).find("dns_rotate_held"), std::string::npos) << read_file(record_);
  EXPECT_EQ(read_file(record_).find("dns_servers_held"), std::string::npos) << read_file(record_);
  send(ro::operation::Clear{});
  EXPECT_EQ(resolv(), machines);

  send(configure({"0.0.0.0/0"}));
  task_.reset();  // killed
  // Destroying the task restores nothing by itself, so the start below has the record alone to
  // work from.
  EXPECT_EQ(resolv(), global);
  task();
  EXPECT_EQ(resolv(), machines);
  EXPECT_FALSE(fs::exists(record_));
}

// A manager's newer file while connected (another network's servers) is the machine's from then
// on: Clear and the start after a crash give back what it has, not what the file had at Connect.
TEST_F(RouteTaskTest, WhatComesBackFollowsTheManagersNewerFile) {
  const std::string machines = "# Generated by resolvconf\nnameserver 10.8.0.1\nnameserver 192.168.1.1\noptions rotate\n";
  const std::string newer = "# Generated by resolvconf\nnameserver 192.168.7.1\nsearch cafe.example\n";
  // Both rounds share one fixture. The first ends with the newer file in place, and write_resolv
  // puts the starting file back.
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed, then started" : "Clear");
    write_resolv(machines);
    send(configure({"0.0.0.0/0"}));
    EXPECT_NE(read_file(record_).find("\"dns_rotate_held\":true"), std::string::npos) << read_file(record_);
    EXPECT_NE(read_file(record_).find("\"dns_listed_at\":0"), std::string::npos) << read_file(record_);
    rename_resolv(newer);
    task().keep_dns_first();
    // Comes from the newer file: its search line is there and the old option is not. Of its
    // servers only the tunnel's takes their place.
    EXPECT_EQ(resolv(), "# Generated by resolvconf\nnameserver 10.8.0.1\nsearch cafe.example\n");
    // What was held from the old file is given up and the newer file's server recorded instead, so
    // a crash from here on restores the right one.
    EXPECT_EQ(read_file(record_).find("dns_rotate_held"), std::string::npos) << read_file(record_);
    EXPECT_NE(read_file(record_).find("\"dns_servers_held\":[\"192.168.7.1\"]"), std::string::npos) << read_file(record_);
    EXPECT_EQ(read_file(record_).find("dns_listed_at"), std::string::npos) << read_file(record_);
    if (crash) {
      task_.reset();
      task();
    } else {
      send(ro::operation::Clear{});
    }
    EXPECT_EQ(resolv(), newer);
  }
}

TEST_F(RouteTaskTest, ARefusedExclusionIsNotRecordedAndARefusedDeletionStays) {
  routes_->refuse = [](const Request& r) {
    return r.op == Op::Add && r.route.destination == p("172.20.0.0/16") ? ENETUNREACH : 0;
  };
  send(configure({"10.0.0.0/8"}, {"192.168.0.0/16", "172.20.0.0/16"}));
  auto record = ro::route_record::load(record_);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->exclude_routes, prefixes({"192.168.0.0/16"}));
  // Replaces the first refusal: from here the table refuses to delete the exclusion that was
  // installed.
  routes_->refuse = [](const Request& r) {
    return r.op == Op::Remove && r.route.destination == p("192.168.0.0/16") ? EPERM : 0;
  };
  send(ro::operation::Clear{});
  record = ro::route_record::load(record_);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->exclude_routes, prefixes({"192.168.0.0/16"}));
  // Only what could not be removed keeps the record alive; the servers and the name server entry
  // were taken out and have left it.
  EXPECT_TRUE((*record)->servers.empty());
  EXPECT_FALSE((*record)->dns);
}

TEST_F(RouteTaskTest, StartRemovesWhatAKilledRunLeft) {
  write_resolv("nameserver 10.8.0.1\nnameserver 192.168.1.1\n");
  fs::create_directories(record_.parent_path());
  std::ofstream(record_) << "{\"dns\":\"10.8.0.1\",\"exclude_routes\":[\"192.168.0.0/16\"],"
                            "\"gateway\":\"192.168.9.1\",\"servers\":[\"3.3.3.3\",\"1.1.1.1\"]}\n";
  routes_->set_table({nl::Route{p("3.3.3.3"), a("192.168.9.1"), std::nullopt},
                      nl::Route{p("192.168.0.0/16"), a("192.168.9.1"), std::nullopt},
                      nl::Route{p("0.0.0.0/0"), a("192.168.1.1"), std::nullopt}});
  // Built here and not through task(), which forgets the requests of start(), the very ones
  // compared below.
  ro::RouteSettings settings;
  settings.environment = routes_;
  settings.resolv_conf = resolv_;
  settings.record = record_;
  ro::RouteTask restarted(settings);
  run_awaitable(restarted.start());
  // The recorded gateway, not the one found now: the routes went through the gateway of then.
  const std::vector<Request> expected{
      del("3.3.3.3", a("192.168.9.1"), std::nullopt),
      del("1.1.1.1", a("192.168.9.1"), std::nullopt),
      del("192.168.0.0/16", a("192.168.9.1"), std::nullopt),
  };
  EXPECT_EQ(describe(routes_->requests()), describe(expected));
  // The default route was not in the record and must survive, as without it the machine would have
  // no way out.
  ASSERT_EQ(routes_->table().size(), 1u);
  EXPECT_EQ(routes_->table()[0].destination, p("0.0.0.0/0"));
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(logged(spdlog::level::info,
                     "removing what an earlier run left: 2 server routes, 1 exclude routes via 192.168.9.1, dns 10.8.0.1"));
}

TEST_F(RouteTaskTest, AtStartABadRecordIsRemovedAndAnUneditableResolverFileKeepsItsEntryRecorded) {
  struct Row {
    const char* name;
    // Planted as the record before the start, word for word.
    std::string record;
    std::string reason;  // why the record is unreadable; empty: it is not
    bool kept;          // what is left of the record afterwards
  };
  const Row rows[] = {
      {"not JSON", "{\"gateway\":", "not a JSON object", false},
      {"bad gateway", "{\"gateway\":\"192.168.1\"}",
       "gateway is not an IPv4 address", false},
      {"bad server", "{\"gateway\":\"192.168.1.1\",\"servers\":[\"1.1.1.1\",7]}",
       "servers[1] is not a string", false},
      {"bad exclusion", "{\"gateway\":\"192.168.1.1\",\"exclude_routes\":[\"10.0.0.1/8\"]}",
       "exclude_routes[0] is not an IPv4 network", false},
      {"unparsable resolver file", "{\"gateway\":\"192.168.1.1\",\"dns\":\"10.8.0.1\"}", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // The unknown option keeps the file from being parsed, so the tunnel's entry cannot be taken
    // out in the last row.
    write_resolv("nameserver 10.8.0.1\noptions frobnicate\n");
    fs::create_directories(record_.parent_path());
    std::ofstream(record_) << row.record;
    task();
    EXPECT_EQ(fs::exists(record_), row.kept);
    if (row.kept) {
      // The planted text had no lists; the task writes the record anew with both of them empty.
      // The name server stays in it, so a later start can try again.
      EXPECT_EQ(read_file(record_), "{\"dns\":\"10.8.0.1\",\"exclude_routes\":[],\"gateway\":\"192.168.1.1\",\"servers\":[]}\n");
      EXPECT_EQ(resolv(), "nameserver 10.8.0.1\noptions frobnicate\n");
    } else {
      // The path is part of the message and the directory is new for each row, so the line has to
      // be put together here.
      const std::string line = "route record " + record_.string() + " unreadable (" + row.reason + "): removed";
      EXPECT_TRUE(logged(spdlog::level::err, line)) << line;
    }
    task_.reset();
    TearDown();
  }
}

TEST_F(RouteTaskTest, TheRecordLivesUnderVarLibReadableByRootAlone) {
  EXPECT_EQ(ro::route_record::kDefaultPath, "/var/lib/telvo_gui/routes.json");
  EXPECT_EQ(ro::RouteSettings{}.record, fs::path("/var/lib/telvo_gui/routes.json"));
  // Changed before the first send, as the settings take the path when the task is built. None of
  // these directories exists yet, so the task has to create them.
  record_ = dir_ / "var" / "lib" / "telvo_gui" / "routes.json";
  send(configure({"10.20.0.0/16"}, {"192.0.2.0/24"}));
  ASSERT_TRUE(fs::exists(record_));
  // Mode 0600 for the file and 0700 for the directory that holds it: the owner alone can read the
  // record or look into its directory.
  EXPECT_EQ(fs::status(record_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(record_.parent_path()).permissions(), fs::perms::owner_all);
}

TEST_F(RouteTaskTest, AStartAfterARebootFindsTheRecordedRoutesGoneAndTakesTheDnsEntryOut) {
  struct Row {
    const char* name;
    int refused_errno;  // for the deletion of 1.1.1.1; 0: none refused
    std::string record_after;  // empty: no record
  };
  const Row rows_start[] = {
      {"every route gone", 0, ""},
      {"one deletion refused", EPERM,
       "{\"exclude_routes\":[],\"gateway\":\"192.168.9.1\",\"servers\":[\"1.1.1.1\"]}\n"},
  };
  for (const auto& row : rows_start) {
    SCOPED_TRACE(row.name);
    SetUp();
    write_resolv("nameserver 10.8.0.1\nnameserver 192.168.1.1\n");
    fs::create_directories(record_.parent_path());
    std::ofstream(record_) << "{\"dns\":\"10.8.0.1\",\"exclude_routes\":[\"192.168.0.0/16\"],"
                              "\"gateway\":\"192.168.9.1\",\"servers\":[\"3.3.3.3\",\"1.1.1.1\"]}\n";
    // After a reboot the table holds none of them.
    routes_->set_table({nl::Route{p("0.0.0.0/0"), a("192.168.1.1"), std::nullopt}});
    const int refused = row.refused_errno;
    // With 0 the request is let through and the table finds nothing to delete; with EPERM the
    // refusal comes first, so the task does not learn that the route is gone.
    routes_->refuse = [refused](const Request& r) { return r.route.destination == p("1.1.1.1") ? refused : 0; };
    task();
    EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
    EXPECT_TRUE(logged(spdlog::level::err).empty());
    // After a reboot missing routes are the normal case, so they are logged at debug and not as
    // errors.
    EXPECT_TRUE(logged(spdlog::level::debug, "leftover route 3.3.3.3 already gone"));
    EXPECT_TRUE(logged(spdlog::level::debug, "leftover route 192.168.0.0/16 already gone"));
    // The one left is the machine's default route, which the record does not name.
    EXPECT_EQ(routes_->table().size(), 1u);
    if (row.record_after.empty()) {
      EXPECT_FALSE(fs::exists(record_));
    } else {
      // Holds the refused server alone. The name server entry was taken out of the file, so its
      // key is gone, while the gateway stays because a later deletion needs it.
      EXPECT_EQ(read_file(record_), row.record_after);
    }
    task_.reset();
    TearDown();
  }
}

}  // namespace
