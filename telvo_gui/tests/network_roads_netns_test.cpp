// The real daemon, `telvo_gui Helper`, on the roads of a laptop (network_roads.hpp): the services
// sit behind the client's gateway; the link goes down and up; the gateway changes; the access
// server refuses; a window's connect answer comes after the window has gone. After each, the
// tunnel works again (or the session ended whole), and the engine's own traffic never found its
// way into the tunnel.
#include "network_roads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using namespace network_roads;

// The outage of a laptop's link: shorter than the engine's keepalive time, long enough for the
// kernel to drop every route through the link.
constexpr auto kLinkOutage = 10s;

// The shape itself: nothing on the link but the gateway; the services are reached through it.
TEST_F(Roads, TheServicesAreReachedThroughTheGatewayAndTheTunnelCarriesTheRest) {
  for (const char* server : {kAccessServer, kAccountApi}) {
    EXPECT_THAT(route_get(server, false), ::testing::HasSubstr(std::string("via ") + kGateway + " dev " + link_))
        << routing_picture();
  }
  // Nothing runs without a tunnel configured.
  EXPECT_TRUE(mark_rules().empty()) << routing_picture();

  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_global(w));
  EXPECT_TRUE(ping_through_tunnel(kFar)) << routing_picture();
  EXPECT_THAT(route_get(kAccessServer, false), ::testing::HasSubstr(std::string("via ") + kGateway))
      << routing_picture();

  ASSERT_TRUE(w->send(rq::Disconnect{}));
  ASSERT_TRUE(w->answer_as<rs::DisconnectResult>());
  EXPECT_TRUE(routes_become(after_global_disconnect())) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes(kResolvBefore)) << resolv_conf();
}

TEST_F(Roads, TheLinkDownForTenSecondsAndUpAgainBringsTheTunnelBackByItself) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_global(w));
  ASSERT_TRUE(ping_through_tunnel(kFar));

  const std::size_t logged = rig_->stderr_text().size();
  ASSERT_NO_FATAL_FAILURE(set_link(false));
  const std::string while_down = routing_picture();
  std::this_thread::sleep_for(kLinkOutage);
  std::vector<ip::CoreResponseMessage> seen = drain(*w);
  ASSERT_NO_FATAL_FAILURE(set_link(true));
  ASSERT_NO_FATAL_FAILURE(default_route_via(kGateway));

  const auto back_at = std::chrono::steady_clock::now();
  const bool answered = ping_through_tunnel(kFar, kRecoveryTimeout, w.get(), &seen);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - back_at);
  EXPECT_TRUE(answered) << "no ping through the tunnel " << kRecoveryTimeout.count() << " s after the link came back\n"
                        << "while down:\n"
                        << while_down << "now:\n"
                        << routing_picture() << "\ndaemon since the outage:\n"
                        << log_since(logged);
  // The host routes the kernel dropped with the link are there again, through the gateway.
  EXPECT_TRUE(routes_become(global_rows()))
      << "after " << took.count() << " s: " << ::testing::PrintToString(added_routes()) << "\n"
      << routing_picture();
  EXPECT_EQ(resolv_conf(), kResolvGlobalConnected);
  auto more = drain(*w);
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_TRUE(seen.empty()) << "the window was told: " << describe_all(seen);
}

TEST_F(Roads, AGatewayChangeMovesTheServerRoutesToTheNewGatewayAndTheTunnelGoesOn) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_global(w));
  ASSERT_TRUE(ping_through_tunnel(kFar));
  const std::size_t logged = rig_->stderr_text().size();

  // The router takes its new address first; without this the kernel would drop it with the old
  // one, its primary on the same network.
  std::ofstream("/proc/sys/net/ipv4/conf/" + rig_->host_link() + "/promote_secondaries") << "1\n";
  const auto added =
      testing_support::run_command({"ip", "addr", "add", std::string(kNewGateway) + "/24", "dev", rig_->host_link()});
  ASSERT_TRUE(added) << added.error();
  ASSERT_NO_FATAL_FAILURE(default_route_via(kNewGateway));
  const auto removed =
      testing_support::run_command({"ip", "addr", "del", std::string(kGateway) + "/24", "dev", rig_->host_link()});
  ASSERT_TRUE(removed) << removed.error();
  // The old gateway is gone from the network: its neighbour entry goes too, as it would once it
  // failed to answer, so a route through it leads nowhere.
  const auto flushed = rig_->command_in_netns({"ip", "neigh", "flush", "dev", link_});
  ASSERT_TRUE(flushed) << flushed.error();

  EXPECT_TRUE(routes_become(global_rows(kNewGateway))) << ::testing::PrintToString(added_routes()) << "\n"
                                                       << routing_picture() << "\ndaemon since the change:\n"
                                                       << log_since(logged);
  std::vector<ip::CoreResponseMessage> seen;
  EXPECT_TRUE(ping_through_tunnel(kFar, kRecoveryTimeout, w.get(), &seen))
      << routing_picture() << "\ndaemon since the change:\n"
      << log_since(logged);
  EXPECT_THAT(route_get(kAccessServer), ::testing::HasSubstr(std::string("via ") + kNewGateway)) << routing_picture();
  // Unmarked traffic to the server leaves by global mode's own table, which moved with it.
  EXPECT_THAT(route_get(kAccessServer, false), ::testing::HasSubstr(std::string("via ") + kNewGateway))
      << routing_picture() << ip({"-4", "route", "show", "table", "all"});
  EXPECT_TRUE(seen.empty()) << "the window was told: " << describe_all(seen);
}

// Connected, with the link down, with it back, after Disconnect, after the window closed: the
// kernel never sends the engine's marked traffic to a server through utun9. The rule for it is
// there while a tunnel is configured, and gone with its table once none is.
class RoadsMarks : public Roads, public ::testing::WithParamInterface<bool> {
 protected:
  bool global() const { return GetParam(); }
};

TEST_P(RoadsMarks, MarkedTrafficToTheServersNeverEntersTheTunnel) {
  const auto connected_rows = [&] { return global() ? global_rows() : split_rows(); };
  std::unique_ptr<Window> w;
  if (global()) {
    ASSERT_NO_FATAL_FAILURE(connect_global(w));
  } else {
    ASSERT_NO_FATAL_FAILURE(connect_split(w));
  }
  const auto rules = mark_rules();
  EXPECT_FALSE(rules.empty()) << "no rule for marked traffic while connected\n" << routing_picture();
  std::vector<std::string> tables;
  for (const auto& rule : rules) {
    if (auto table = rule_table(rule); !table.empty()) tables.push_back(table);
  }
  expect_marked_traffic_outside("connected");

  ASSERT_NO_FATAL_FAILURE(set_link(false));
  expect_marked_traffic_outside("the link just went down");
  // Whatever the daemon does about the change, once it has had the time to.
  std::this_thread::sleep_for(3s);
  expect_marked_traffic_outside("the link down for 3 s");
  ASSERT_NO_FATAL_FAILURE(set_link(true));
  ASSERT_NO_FATAL_FAILURE(default_route_via(kGateway));
  expect_marked_traffic_outside("the link just came back");
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        return route_get(kAccessServer).find(std::string("via ") + kGateway) != std::string::npos &&
               route_get(kAccountApi).find(std::string("via ") + kGateway) != std::string::npos;
      },
      kRecoveryTimeout))
      << "marked traffic never went through the gateway again\n"
      << routing_picture();
  EXPECT_TRUE(routes_become(connected_rows())) << ::testing::PrintToString(added_routes());

  ASSERT_TRUE(w->send(rq::Disconnect{}));
  ASSERT_TRUE(w->answer_as<rs::DisconnectResult>());
  EXPECT_TRUE(resolv_conf_becomes(kResolvBefore)) << resolv_conf();
  expect_marked_traffic_outside("after Disconnect");
  expect_no_mark_rule("after Disconnect", tables);

  // Once more, ended by the window's close this time.
  ASSERT_TRUE(w->send(rq::Connect{}));
  ASSERT_TRUE(w->answer_as<rs::ConnectOk>());
  EXPECT_TRUE(routes_become(connected_rows())) << ::testing::PrintToString(added_routes());
  EXPECT_FALSE(mark_rules().empty()) << "no rule for marked traffic after the second Connect\n" << routing_picture();
  for (const auto& rule : mark_rules()) {
    if (auto table = rule_table(rule); !table.empty()) tables.push_back(table);
  }
  expect_marked_traffic_outside("connected again");
  w->close();
  EXPECT_TRUE(resolv_conf_becomes(kResolvBefore)) << resolv_conf();
  expect_marked_traffic_outside("after the window closed");
  expect_no_mark_rule("after the window closed", tables);
}

INSTANTIATE_TEST_SUITE_P(BothModes, RoadsMarks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "Global" : "Split"; });

// The access server refuses the registration: the engine gives up at once, and the daemon ends
// the session as a Disconnect would and tells the window.
TEST_F(Roads, ARefusedRegistrationEndsTheSessionAndPutsRoutesAndDnsBack) {
  reply_global();
  access_->set_register_mode(testing_support::RegisterMode::Refuse);
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));
  const std::size_t logged = rig_->stderr_text().size();
  ASSERT_TRUE(w->send(rq::Connect{}));
  ASSERT_TRUE(access_->wait_for(testing_support::control_frame<fk::RegisterRequest>(), kAnswerTimeout));

  // ConnectOk may come first: the account API said yes.
  std::vector<std::string> answers;
  bool failed = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    auto answer =
        w->answer(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!answer) break;
    answers.push_back(ip::debug_string(*answer));
    failed = std::holds_alternative<rs::ConnectFailed>(*answer);
  }
  EXPECT_TRUE(failed) << "answers: " << ::testing::PrintToString(answers) << "\ndaemon since Connect:\n"
                      << log_since(logged);
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return ended_whole(added_routes(), before_, after_global_disconnect()); }, kAnswerTimeout))
      << ::testing::PrintToString(added_routes()) << "\n"
      << routing_picture();
  EXPECT_TRUE(resolv_conf_becomes(kResolvBefore)) << resolv_conf();
  // The Configure of the ConnectOk and the Clear of the refusal may both still be on their way
  // when the window hears ConnectFailed: routes and resolver file as they were before can mean
  // either "not placed yet" or "taken back", so the rules are waited for, not read once.
  EXPECT_TRUE(testing_support::wait_until([&] { return mark_rules().empty(); }, kAnswerTimeout))
      << routing_picture();

  // And the next Connect works.
  access_->set_register_mode(testing_support::RegisterMode::Reply);
  ASSERT_TRUE(w->send(rq::Connect{}));
  ASSERT_TRUE(w->answer_as<rs::ConnectOk>());
  EXPECT_TRUE(w->keepalive_with(kConnected));
  EXPECT_TRUE(ping_through_tunnel(kFar));
}

// Window one connects; its connect answer is slow; it closes. Window two logs in and connects;
// then the answer of window one's handle arrives: a success (within the engine's attempt time) or
// the engine's failure once both of its attempts ran out. Window two's session stays as it was,
// and a stop signal still takes every DNS entry out.
class RoadsLateResult : public Roads, public ::testing::WithParamInterface<bool> {
 protected:
  bool late_success() const { return GetParam(); }
};

constexpr const char* kFirstUuid = "uuid-window-one";
constexpr const char* kFirstAddress = "10.8.0.3";
constexpr const char* kFirstDns = "10.8.0.53";
// The engine waits 3 s for each of its two attempts. A success must come within the first, after
// window two has connected; a failure comes once both attempts have run out.
constexpr auto kHeldForSuccess = 2000ms;
constexpr auto kHeldForFailure = 8000ms;

TEST_P(RoadsLateResult, ALateConnectResultOfAClosedWindowLeavesTheNewSessionAndSigtermTakesTheDnsOut) {
  reply_global();
  const auto hold = late_success() ? kHeldForSuccess : kHeldForFailure;
  api_->hook(ApiOperation::InitConnection,
             [gate = gate_, hold](const testing_support::ApiRequest& request, json& reply) {
               if (request.text("udid") != kFirstUuid) return;
               if (reply.is_object() && reply.value("ok", false)) {
                 reply["dhcp"]["ip"] = kFirstAddress;
                 reply["dns"] = kFirstDns;
               }
               gate->hold(hold);
             });

  std::unique_ptr<Window> second;
  // Window two has 2 s from window one's request to its own ConnectOk; a machine too loaded for
  // that gets another round rather than a case that tests nothing.
  for (int round = 1;; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    gate_->reset();
    {
      auto first = window();
      ASSERT_TRUE(first);
      ASSERT_TRUE(first->send(rq::Init{"linux", "window-one", kFirstUuid, "1.0.0", true}));
      ASSERT_TRUE(first->answer_as<rs::InitOk>());
      ASSERT_TRUE(first->send(rq::Auth{kUser}));
      ASSERT_TRUE(first->answer_as<rs::AuthOk>());
      ASSERT_TRUE(first->send(rq::Login{kUser, kPassword}));
      ASSERT_TRUE(first->answer_as<rs::LoginOk>());
      ASSERT_TRUE(first->send(rq::Connect{}));
      ASSERT_TRUE(gate_->wait_held(1, kAnswerTimeout)) << "window one's connect never reached the account API";
    }
    // A probe's round trip: its connection came after window one's end.
    {
      auto probe = window();
      ASSERT_TRUE(probe);
      ASSERT_TRUE(probe->send(rq::GetUserInfo{}));
      ASSERT_TRUE(probe->answer_as<rs::GetUserInfoResult>());
    }
    second = window();
    ASSERT_TRUE(second);
    ASSERT_NO_FATAL_FAILURE(log_in(*second, "window-two"));
    ASSERT_TRUE(second->send(rq::Connect{}));
    ASSERT_TRUE(second->answer_as<rs::ConnectOk>());
    if (!late_success() || gate_->timed_out() == 0) break;
    ASSERT_LT(round, 3) << "window two never connected within 2 s of window one's request";
    std::fprintf(stderr, "window two took longer than 2 s to connect; another round\n");
    second.reset();
    ASSERT_TRUE(resolv_conf_becomes(kResolvBefore)) << resolv_conf();
  }
  ASSERT_TRUE(second->keepalive_with(kConnected));
  ASSERT_TRUE(routes_become(global_rows())) << ::testing::PrintToString(added_routes());
  ASSERT_TRUE(resolv_conf_becomes(kResolvGlobalConnected)) << resolv_conf();

  // Window one's answer now goes out: released at once, or held until the engine has given up.
  const std::size_t logged = rig_->stderr_text().size();
  if (late_success()) {
    gate_->release();
  } else {
    ASSERT_TRUE(gate_->wait_held(2, kAnswerTimeout)) << "the engine made no second attempt";
    ASSERT_TRUE(testing_support::wait_until([&] { return gate_->timed_out() >= 2; }, kAnswerTimeout));
  }
  const auto first_answered = [&] {
    const auto requests = api_->requests(ApiOperation::InitConnection);
    return std::count_if(requests.begin(), requests.end(),
                         [](const testing_support::ApiRequest& r) { return r.text("udid") == kFirstUuid; });
  };
  ASSERT_TRUE(testing_support::wait_until([&] { return first_answered() >= 1; }, kAnswerTimeout));

  // Window two's session is as it was: its address, its DNS entry, its routes, its traffic.
  const auto changed = [&] {
    return read_interface(*rig_, "utun9").address != "10.8.0.2" || resolv_conf() != kResolvGlobalConnected ||
           added_routes() != global_rows();
  };
  EXPECT_FALSE(testing_support::wait_until(changed, 3s))
      << "utun9 " << read_interface(*rig_, "utun9").address << ", resolv.conf:\n"
      << resolv_conf() << ::testing::PrintToString(added_routes()) << "\ndaemon since window one's answer:\n"
      << log_since(logged);
  EXPECT_TRUE(ping_through_tunnel(kFar));
  auto told = drain(*second);
  EXPECT_TRUE(told.empty()) << "window two was told: " << describe_all(told);

  const auto status = rig_->stop(SIGTERM, kAnswerTimeout);
  ASSERT_TRUE(status) << "still running " << kAnswerTimeout.count() << " s after SIGTERM\n" << rig_->stderr_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_EQ(resolv_conf(), kResolvBefore);
  EXPECT_EQ(added_routes(), before_);
  EXPECT_TRUE(mark_rules().empty()) << routing_picture();
  // For the rest of the fixture, as systemd would.
  ASSERT_NO_FATAL_FAILURE(start_daemon());
}

INSTANTIATE_TEST_SUITE_P(SuccessOrFailure, RoadsLateResult, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& result) {
                           return result.param ? "LateSuccess" : "LateFailure";
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  daemon_rig::enter_own_namespace();
  return RUN_ALL_TESTS();
}
