// The tunnel's session on its own, without sockets or an engine: each row is a sequence of events
// as the daemon hands them over, and what the last one answers and leaves behind. The roads that
// show why (a late result, a stray report, a status of the previous session) run against the real
// service in core_service_test.cpp.
#include "core_daemon/service/tunnel_session.hpp"
#include "core_daemon/codec/session_status.hpp"
#include "core_daemon/service/callbacks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace cs = telvo_gui::core_daemon::core_service;
namespace status = telvo_gui::core_daemon::inner_protocol::session_status;
using Answer = cs::TunnelSession::Answer;

constexpr cs::Token kOwner = 3;
constexpr cs::ServiceId kService = 7;

enum class Kind {
  Made,             // an Init made a handle
  Connect,          // the handle took a Connect
  ConnectOk,        // a connect's result
  ConnectFailed,    // a connect's result
  KeepAlive,        // arg: the status
  Report,           // arg: the row's connect it names, from 1; 0 is the value no connect carries
  StrangerReport,   // arg: the row's connect whose number it carries, under another service
  Disconnect,       // the owner's
  End,              // the daemon ends a session that is over
  Destroyed,        // the handle is gone
  ConfigurePosted,  // the route task took a Configure
  ClearPosted,      // the route task took a Clear
};

struct Event {
  Kind kind;
  std::uint16_t arg = 0;
};

constexpr Event kMade{Kind::Made};
constexpr Event kConnect{Kind::Connect};
constexpr Event kOk{Kind::ConnectOk};
constexpr Event kFailed{Kind::ConnectFailed};
constexpr Event kDisconnect{Kind::Disconnect};
constexpr Event kEnd{Kind::End};
constexpr Event kDestroyed{Kind::Destroyed};
constexpr Event kConfigured{Kind::ConfigurePosted};
constexpr Event kCleared{Kind::ClearPosted};
constexpr Event keepalive(std::uint16_t status) {
  return {Kind::KeepAlive, status};
}
constexpr Event report(std::uint16_t connect) {
  return {Kind::Report, connect};
}
constexpr Event stranger_report(std::uint16_t connect) {
  return {Kind::StrangerReport, connect};
}

struct EndsIn {
  Answer last;  // what the last event answers
  bool tunnel_up;
  bool wants_clear;
};

struct Row {
  std::string name;
  std::vector<Event> events;
  EndsIn ends_in;
  friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
};

const char* name_of(Answer answer) {
  switch (answer) {
    case Answer::Nothing:
      return "Nothing";
    case Answer::Configure:
      return "Configure";
    case Answer::Clear:
      return "Clear";
    case Answer::Over:
      return "Over";
    case Answer::End:
      return "End";
  }
  return "?";
}

// What the last event answered, with the session they leave.
std::pair<Answer, cs::TunnelSession> run(const std::vector<Event>& events) {
  cs::TunnelSession session;
  cs::InstanceId next_instance = 1;
  std::vector<std::uint32_t> connects;  // the numbers the row's connects took
  Answer answer = Answer::Nothing;
  for (const Event& event : events) {
    answer = Answer::Nothing;
    switch (event.kind) {
      case Kind::Made:
        session.handle_made(kOwner, next_instance++);
        break;
      case Kind::Connect: {
        const std::uint32_t number = session.next_connect();
        connects.push_back(number);
        answer = session.connect_accepted(number, cs::report_value(kService, number));
        break;
      }
      case Kind::ConnectOk:
        answer = session.connect_ok();
        break;
      case Kind::ConnectFailed:
        answer = session.connect_failed();
        break;
      case Kind::KeepAlive:
        answer = session.keepalive(event.arg);
        break;
      case Kind::Report:
        answer = session.engine_gave_up(event.arg == 0 ? 0 : cs::report_value(kService, connects.at(event.arg - 1)));
        break;
      case Kind::StrangerReport:
        answer = session.engine_gave_up(cs::report_value(kService + 1, connects.at(event.arg - 1)));
        break;
      case Kind::Disconnect:
        answer = session.disconnect();
        break;
      case Kind::End:
        answer = session.end();
        break;
      case Kind::Destroyed:
        session = session.handle_destroyed();
        break;
      case Kind::ConfigurePosted:
        session.configure_posted();
        break;
      case Kind::ClearPosted:
        session.clear_posted();
        break;
    }
  }
  return {answer, session};
}

std::vector<Row> rows() {
  const EndsIn up{Answer::Nothing, true, true};
  const EndsIn down{Answer::Nothing, false, false};
  const EndsIn over{Answer::Over, true, true};
  std::vector<Row> rows = {
      // ---- a connect and its result ----
      {"NoHandle", {}, down},
      {"HandleMade", {kMade}, down},
      {"ConnectTaken", {kMade, kConnect}, up},
      {"ConnectOkConfigures", {kMade, kConnect, kOk}, {Answer::Configure, true, true}},
      {"ConnectFailedTakesTheTunnelDown", {kMade, kConnect, kFailed}, down},
      {"ConnectFailedWhileALaterConnectIsOnItsWay", {kMade, kConnect, kConnect, kFailed}, up},
      {"OkOfTheLaterConnectAfterTheFirstFailed",
       {kMade, kConnect, kConnect, kFailed, kOk},
       {Answer::Configure, true, true}},
      {"ConnectOkAfterDisconnectConfiguresNothing", {kMade, kConnect, kDisconnect, kOk}, down},
      {"ConnectOkAfterTheSessionWasGivenUpConfiguresNothing", {kMade, kConnect, report(1), kEnd, kOk}, down},
      {"ConnectFailedAfterDisconnect", {kMade, kConnect, kDisconnect, kFailed}, down},
      // ---- the owner's Disconnect ----
      {"DisconnectClears", {kMade, kConnect, kOk, kDisconnect}, {Answer::Clear, false, false}},
      {"DisconnectWithoutATunnelClearsToo", {kMade, kDisconnect}, {Answer::Clear, false, false}},
      {"DisconnectAfterAConfigureLeavesItToClear",
       {kMade, kConnect, kOk, kConfigured, kDisconnect},
       {Answer::Clear, false, true}},
      {"TheClearTaken", {kMade, kConnect, kOk, kConfigured, kDisconnect, kCleared}, down},
      // ---- the engine's report ----
      {"ReportWhileConnecting", {kMade, kConnect, report(1)}, over},
      {"ReportWhileConnected", {kMade, kConnect, kOk, keepalive(status::kConnected), report(1)}, over},
      {"EndAfterTheReport", {kMade, kConnect, kOk, report(1), kEnd}, {Answer::End, false, false}},
      {"EndAgain", {kMade, kConnect, kOk, report(1), kEnd, kEnd}, down},
      {"ReportAgainAfterTheEnd", {kMade, kConnect, kOk, report(1), kEnd, report(1)}, down},
      {"ReportOfAnOlderConnect",
       {kMade, kConnect, kOk, kDisconnect, kConnect, kOk, report(1)},
       {Answer::Nothing, true, true}},
      {"ReportOfTheLatestOfTwo", {kMade, kConnect, kOk, kDisconnect, kConnect, kOk, report(2)}, over},
      {"ReportOfAnotherService", {kMade, kConnect, kOk, stranger_report(1)}, up},
      {"ReportAfterDisconnect", {kMade, kConnect, kOk, kDisconnect, report(1)}, down},
      {"ReportOfValueZero", {kMade, kConnect, kOk, report(0)}, up},
      {"ReportBeforeAnyConnect", {kMade, report(0)}, down},
      {"ReportAfterTheHandleWasDestroyed", {kMade, kConnect, kOk, kDestroyed, report(1)}, down},
      // A new handle numbers its connects on: the old handle's late report names none of them.
      {"ReportOfADestroyedHandlesConnect", {kMade, kConnect, kDestroyed, kMade, kConnect, report(1)}, up},
      {"ReportOfTheNewHandlesConnect", {kMade, kConnect, kDestroyed, kMade, kConnect, report(2)}, over},
      // ---- the handle destroyed ----
      {"DestroyedTakesTheTunnelDown", {kMade, kConnect, kOk, kDestroyed}, down},
      {"DestroyedKeepsWhatTheRouteTaskWasGiven",
       {kMade, kConnect, kOk, kConfigured, kDestroyed},
       {Answer::Nothing, false, true}},
      {"TheClearAfterTheHandleWasDestroyed", {kMade, kConnect, kOk, kConfigured, kDestroyed, kCleared}, down},
      // The owner's close, while the status that ended the session was on its way to it.
      {"EndAfterTheOwnersCloseEndedItMeanwhile",
       {kMade, kConnect, kOk, keepalive(status::kConnected), keepalive(status::kIdle), kDestroyed, kEnd},
       down},
      {"EndAfterAStatusThatEndedIt",
       {kMade, kConnect, kOk, keepalive(status::kConnected), keepalive(status::kIdle), kEnd},
       {Answer::End, false, false}},
  };

  // ---- a status saying the session is over, at each stage of it ----
  const std::pair<std::uint16_t, const char*> ending[] = {{status::kIdle, "Idle"},
                                                          {status::kReconnectFailed, "ReconnectFailed"},
                                                          {status::kUserDisconnected, "UserDisconnected"}};
  const Event connected = keepalive(status::kConnected);
  struct Stage {
    const char* name;
    std::vector<Event> events;
    bool live;  // the status ends it
    bool up;    // the tunnel, before the status and after it: a status alone takes nothing down
  };
  const Stage stages[] = {
      {"BeforeConnectOk", {kMade, kConnect}, false, true},
      {"AfterConnectedBeforeConnectOk", {kMade, kConnect, connected}, false, true},
      {"RightAfterConnectOk", {kMade, kConnect, kOk}, false, true},
      {"AfterConnected", {kMade, kConnect, kOk, connected}, true, true},
      {"AfterRegistering", {kMade, kConnect, kOk, keepalive(status::kRegistering)}, true, true},
      {"AfterReconnectPending", {kMade, kConnect, kOk, keepalive(status::kReconnectPending)}, true, true},
      // The first of two connects answered: the status may still be of the session before.
      {"AfterConnectedOnTheFirstOfTwoConnectsOk", {kMade, kConnect, kConnect, kOk, connected}, false, true},
      {"AfterConnectedOnTheSecondOfTwoConnectsOk", {kMade, kConnect, kConnect, kOk, kOk, connected}, true, true},
      {"RightAfterANewConnect", {kMade, kConnect, kOk, connected, kDisconnect, kConnect}, false, true},
      {"RightAfterANewConnectOk", {kMade, kConnect, kOk, connected, kDisconnect, kConnect, kOk}, false, true},
      {"AfterDisconnect", {kMade, kConnect, kOk, connected, kDisconnect}, false, false},
      {"AfterItEnded", {kMade, kConnect, kOk, connected, keepalive(status::kIdle), kEnd}, false, false},
      {"AfterTheHandleWasDestroyed", {kMade, kConnect, kOk, connected, kDestroyed}, false, false},
  };
  for (const auto& [code, status_name] : ending) {
    for (const Stage& stage : stages) {
      Row row{std::string(status_name) + stage.name,
              stage.events,
              {stage.live ? Answer::Over : Answer::Nothing, stage.up, stage.up}};
      row.events.push_back(keepalive(code));
      rows.push_back(std::move(row));
    }
  }
  // Statuses of a session that runs, or that the daemon does not know, never end it.
  for (const std::uint16_t code :
       {status::kConnected, status::kRegistering, status::kReconnectPending, std::uint16_t{6}, std::uint16_t{0xffff}}) {
    rows.push_back(
        {"Status" + std::to_string(code) + "AfterConnected", {kMade, kConnect, kOk, connected, keepalive(code)}, up});
  }
  return rows;
}

class TunnelSessionTest : public ::testing::TestWithParam<Row> {};

TEST_P(TunnelSessionTest, EndsInWhatTheRowSays) {
  const Row& row = GetParam();
  const auto [last, session] = run(row.events);
  EXPECT_STREQ(name_of(last), name_of(row.ends_in.last));
  EXPECT_EQ(session.tunnel_up(), row.ends_in.tunnel_up);
  EXPECT_EQ(session.wants_clear(), row.ends_in.wants_clear);
}

INSTANTIATE_TEST_SUITE_P(Sequences, TunnelSessionTest, ::testing::ValuesIn(rows()),
                         [](const auto& row_info) { return row_info.param.name; });

// Results are the handle's own; its owner stays the one whose close takes back what is in place.
TEST(TunnelSessionHandleTest, ResultsBelongToTheHandleHeldAndTheOwnerOutlivesIt) {
  cs::TunnelSession session;
  EXPECT_EQ(session.instance(), 0u);
  EXPECT_FALSE(session.holds(0));
  EXPECT_FALSE(session.holds(1));
  session.handle_made(kOwner, 1);
  EXPECT_EQ(session.owner(), kOwner);
  EXPECT_EQ(session.instance(), 1u);
  EXPECT_TRUE(session.holds(1));
  EXPECT_FALSE(session.holds(2));
  session = session.handle_destroyed();
  EXPECT_EQ(session.owner(), kOwner);
  EXPECT_EQ(session.instance(), 0u);
  EXPECT_FALSE(session.holds(0));
  EXPECT_FALSE(session.holds(1));
  session.handle_made(kOwner + 1, 2);
  EXPECT_EQ(session.owner(), kOwner + 1);
  EXPECT_FALSE(session.holds(1));
  EXPECT_TRUE(session.holds(2));
}

}  // namespace
