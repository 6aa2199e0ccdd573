// The roads of network_roads_netns_test.cpp that take the engine's own clock: an access server
// away for 40 s, and one silent for longer than the engine keeps trying. Minutes each.
#include "network_roads.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace network_roads;

constexpr auto kServerOutage = 40s;
// The engine notices the loss within its keepalive time (13 s) and keeps registering for eight
// cycles of 31 frames a quarter of a second apart (about a minute): several times that.
constexpr auto kComebackTimeout = 150s;
constexpr auto kGiveUpTimeout = 180s;

using SlowRoads = Roads;

TEST_F(SlowRoads, TheAccessServerAwayForFortySecondsAndBackBringsTheSessionBackByItself) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_global(w));
  ASSERT_TRUE(ping_through_tunnel(kFar));
  const std::size_t logged = rig_->stderr_text().size();

  stop_access_server();
  std::vector<ip::CoreResponseMessage> seen;
  std::optional<std::uint16_t> status;
  std::set<std::uint16_t> statuses;
  const auto outage_end = std::chrono::steady_clock::now() + kServerOutage;
  while (std::chrono::steady_clock::now() < outage_end) {
    auto frames = drain(*w, &status);
    seen.insert(seen.end(), frames.begin(), frames.end());
    if (status) statuses.insert(*status);
    std::this_thread::sleep_for(1s);
  }
  const std::string routes_during = ::testing::PrintToString(added_routes()) + "\n" + routing_picture();
  ASSERT_NO_FATAL_FAILURE(restart_access_server());

  const auto back_at = std::chrono::steady_clock::now();
  // The relay carries any frame sealed with the session's key, so only a registration with the
  // new process shows that the engine built its session again, as a real access server needs.
  const bool registered =
      access_->wait_for(testing_support::control_frame<fk::RegisterRequest>(), kComebackTimeout).has_value();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kComebackTimeout + kAnswerTimeout -
                                                                          (std::chrono::steady_clock::now() - back_at));
  const bool answered = registered && ping_through_tunnel(kFar, left, w.get(), &seen);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - back_at);
  std::string received;
  for (const auto& frame : access_->frames()) received += testing_support::describe(frame) + "\n";
  EXPECT_TRUE(answered) << (registered ? "no ping through the tunnel " : "no registration ") << kComebackTimeout.count()
                        << " s after the access server came back; statuses seen " << ::testing::PrintToString(statuses)
                        << "\nroutes during the outage: " << routes_during << "\nnow:\n"
                        << routing_picture() << "\nthe access server received:\n"
                        << received << "daemon since the outage:\n"
                        << log_since(logged);
  EXPECT_EQ(added_routes(), global_rows()) << "after " << took.count() << " s";
  EXPECT_EQ(resolv_conf(), kResolvGlobalConnected);
  EXPECT_TRUE(w->keepalive_with(kConnected));
  auto more = drain(*w);
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_TRUE(seen.empty()) << "the window was told: " << describe_all(seen);
}

// Neither keepalives nor registrations are answered: the engine gives up, and the daemon ends the
// session as a Disconnect would and tells the window.
TEST_F(SlowRoads, AnAccessServerSilentPastTheEnginesLimitsEndsTheSession) {
  std::unique_ptr<Window> w;
  ASSERT_NO_FATAL_FAILURE(connect_global(w));
  ASSERT_TRUE(ping_through_tunnel(kFar));
  const std::size_t logged = rig_->stderr_text().size();

  access_->set_answer_keepalive(false);
  access_->set_register_mode(testing_support::RegisterMode::Silent);
  access_->set_answer_disconnect(false);
  const auto silent_at = std::chrono::steady_clock::now();
  std::vector<std::string> answers;
  bool failed = false;
  const auto deadline = silent_at + kGiveUpTimeout;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    auto answer =
        w->answer(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!answer) break;
    answers.push_back(ip::debug_string(*answer));
    failed = std::holds_alternative<rs::ConnectFailed>(*answer);
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - silent_at);
  EXPECT_TRUE(failed) << "after " << took.count() << " s, answers: " << ::testing::PrintToString(answers)
                      << "\nroutes: " << ::testing::PrintToString(added_routes())
                      << "\nregistrations at the access server: "
                      << access_->count(testing_support::control_frame<fk::RegisterRequest>())
                      << "\ndaemon since the silence:\n"
                      << log_since(logged);
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return ended_whole(added_routes(), before_, after_global_disconnect()); }, kAnswerTimeout))
      << ::testing::PrintToString(added_routes()) << "\n"
      << routing_picture();
  EXPECT_TRUE(resolv_conf_becomes(kResolvBefore)) << resolv_conf();
  EXPECT_TRUE(mark_rules().empty()) << routing_picture();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  daemon_rig::enter_own_namespace();
  return RUN_ALL_TESTS();
}
