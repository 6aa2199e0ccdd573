// The real daemon, `telvo_gui Helper`, as a window and the services see it. Each case starts its
// own daemon in a network and mount namespace of its own (NetnsProcess): its /etc is an overlay
// whose writes land in the test directory, its /tmp is a fresh directory (the socket appears
// there), and it reaches the account API and the access server, both run here, over a veth pair.
// main() first moves this whole program into a network namespace of its own, so the service side
// is private too and nothing of the host's network, /etc or /tmp is touched.
//
// Without root (or without namespaces, /dev/net/tun, `ip` or `nsenter`) every case skips.
#include "daemon_rig.hpp"

#include "testing/link_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace daemon_rig;

TEST_F(Daemon, InitIsAnsweredAndKeepAlivesFollow) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->send(init_request("netns-host")));
  const auto init = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->text, "netns-host");
  // About one a second, idle before any Connect.
  const auto keepalives = w->keepalives(2);
  ASSERT_EQ(keepalives.size(), 2u);
  for (const auto& k : keepalives) EXPECT_EQ(k.status, kIdle);
  // The socket is for every local user; its directory is where the window finds it.
  struct stat st {};
  ASSERT_EQ(::stat(socket_path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(Daemon, LoginSavesTheRecordForItsOwnerOnly) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));

  // The record is written before LoginOk leaves, under the overlay's /etc.
  struct stat dir {};
  ASSERT_EQ(::stat(record_dir().c_str(), &dir), 0) << "no " << record_dir();
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  struct stat file {};
  ASSERT_EQ(::stat((record_dir() / "gui.conf").c_str(), &file), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(file.st_uid, 0u);
  // Saved by root: root's record needs no owner file (a missing one means root).
  const auto owner_file = record_dir() / "gui.conf.owner";
  if (std::filesystem::exists(owner_file)) {
    EXPECT_EQ(read_file(owner_file), "0\n");
  }

  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  const auto info = w->answer_as<rs::GetUserInfoResult>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->username, kUser);
  EXPECT_EQ(info->secret, api_->secret_of(kUser));
  EXPECT_EQ(info->pubkey, api_->device_key().public_key);

  // Another local user asks first; the owner's answer, queued behind it, comes all the same, and
  // by then nothing is waiting for the other user.
  auto other = open_as(kNobody, socket_path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(rq::GetUserInfo{}));
  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  ASSERT_TRUE(w->answer_as<rs::GetUserInfoResult>());
  const auto refused = other->answer(2s);
  EXPECT_FALSE(refused) << describe(refused);
  EXPECT_FALSE(other->ended()) << "the other user's connection was closed";

  // The saved secret checks out.
  ASSERT_TRUE(w->send(rq::CheckSecret{kUser, info->secret, info->pubkey}));
  EXPECT_TRUE(w->answer_as<rs::CheckSecretOk>());
}

TEST_F(Daemon, ALoginByAnotherUserBelongsToThatUser) {
  auto owner = open_as(kNobody, socket_path_);
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(log_in(*owner));
  EXPECT_EQ(read_file(record_dir() / "gui.conf.owner"), std::to_string(kNobody) + "\n");

  auto stranger = open_as(kNobody - 1, socket_path_);
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(stranger->send(rq::GetUserInfo{}));
  ASSERT_TRUE(owner->send(rq::GetUserInfo{}));
  const auto mine = owner->answer_as<rs::GetUserInfoResult>();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->username, kUser);
  const auto refused = stranger->answer(2s);
  EXPECT_FALSE(refused) << describe(refused);
  // Root may always read it.
  auto root = window();
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->send(rq::GetUserInfo{}));
  EXPECT_TRUE(root->answer_as<rs::GetUserInfoResult>());
}

TEST_F(Daemon, ConnectConfiguresUtun9AndCarriesPacketsBothWays) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));

  // ConnectOk leaves once the device is set up.
  const auto tun = read_interface(*rig_, "utun9");
  ASSERT_TRUE(tun.flags) << "no utun9 in the daemon's namespace";
  EXPECT_TRUE(*tun.flags & IFF_UP);
  EXPECT_EQ(tun.address, "10.8.0.2");
  EXPECT_EQ(tun.netmask, "255.255.255.0");
  EXPECT_EQ(tun.destination, "10.8.0.1");
  EXPECT_EQ(tun.mtu, 1400);
  // Nothing of it leaks into the service side.
  EXPECT_EQ(::if_nametoindex("utun9"), 0u);

  expect_uplink("uplink through the tunnel", 5555);
  expect_downlink("downlink through the tunnel", 6666);
  // The traffic shows in the reports.
  EXPECT_TRUE(w->keepalive_where([](const rs::KeepAlive& k) { return k.bytes_sent > 0 || k.bytes_received > 0; }))
      << "no KeepAlive counted the packets";
}

TEST_F(Daemon, ASecondConnectReplacesTheDevice) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  ASSERT_TRUE(w->send(rq::Connect{}));
  ASSERT_TRUE(w->answer_as<rs::ConnectOk>());
  const auto tun = read_interface(*rig_, "utun9");
  ASSERT_TRUE(tun.flags) << "no utun9 after the second Connect";
  EXPECT_TRUE(*tun.flags & IFF_UP);
  EXPECT_EQ(tun.address, "10.8.0.2");
  EXPECT_EQ(tun.destination, "10.8.0.1");
  EXPECT_EQ(tun.mtu, 1400);
  // Received packets reach the new device, not whatever took the old one's descriptor.
  expect_uplink("through the new device", 5557);
  expect_downlink("out of the new device", 6669);
}

TEST_F(Daemon, RequestsBeforeInitGetNoAnswer) {
  auto w = window();
  ASSERT_TRUE(w);
  const std::vector<ip::CoreRequestMessage> before_init = {
      rq::Auth{kUser},
      rq::Login{kUser, kPassword},
      rq::Connect{},
      rq::Disconnect{},
      rq::SignupSendCode{"group", "13800000000"},
      rq::SignupCodeCheck{"group", "13800000000", "123456"},
      rq::Signup{"group", "13800000000", "pw", "name", "comment"},
      rq::ResetPasswdSend{kUser},
      rq::ResetPasswdCheck{kUser, "123456"},
      rq::NewPasswdSet{kUser, "new-pw"},
      rq::SetDeviceKey{"device-key"},
      rq::CheckSecret{kUser, "secret", "device-key"},
  };
  for (const auto& request : before_init) ASSERT_TRUE(w->send(request));
  ASSERT_TRUE(w->send(init_request("after-the-rest")));
  const auto first = w->answer();
  ASSERT_TRUE(first);
  const auto* init = std::get_if<rs::InitOk>(&*first);
  ASSERT_TRUE(init) << "answered before Init: " << ip::debug_string(*first);
  EXPECT_EQ(init->text, "after-the-rest");
  // Connect without an SDK made no device, and nothing went to the services.
  EXPECT_FALSE(read_interface(*rig_, "utun9").flags);
  EXPECT_EQ(api_->request_count(), 0u);
  EXPECT_EQ(access_->count(testing_support::any_frame()), 0u);
}

TEST_F(Daemon, DisconnectEndsTheSession) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  ASSERT_TRUE(w->send(rq::Disconnect{}));
  const auto result = w->answer_as<rs::DisconnectResult>();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_TRUE(access_->wait_for(testing_support::control_frame<fk::DisconnectRequest>(), kAnswerTimeout));
  // The device stays for the next Connect.
  EXPECT_TRUE(read_interface(*rig_, "utun9").flags);
}

TEST_F(Daemon, TheWindowClosingEndsTheSessionAndANewWindowStartsAgain) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  w->close();
  // A probe's round trip: its connection came after the end of the window's, so once it is
  // answered the daemon has handled that end.
  {
    auto probe = window();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->send(rq::GetUserInfo{}));
    ASSERT_TRUE(probe->answer_as<rs::GetUserInfoResult>());
  }
  // The SDK went with the window that made it: what the access server still sends on the old
  // session no longer reaches utun9, which stays.
  EXPECT_TRUE(read_interface(*rig_, "utun9").flags);
  expect_downlink_stops(6668);

  auto again = window();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->send(init_request("second-window")));
  const auto init = again->answer_as<rs::InitOk>();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->text, "second-window");
  EXPECT_TRUE(again->keepalive_with(kIdle));
}

TEST_F(Daemon, ConnectPointsTheRoutesAndTheDnsEntryAtTheTunnelAndDisconnectTakesThemBack) {
  api_->edit(ApiOperation::InitConnection, [](json& reply) {
    reply["exclude-routes"] = json::array({"192.0.2.0/24"});
    reply["ha_pop"] = testing_support::node_json("198.51.100.9");
  });
  const auto before = added_routes();
  const std::string link = physical_link();
  ASSERT_EQ(resolv_conf(), "nameserver 10.77.0.1\n");
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  const std::string via = " via " + rig_->host_address() + " dev " + link + " proto static";
  auto connected = before;
  for (const std::string& destination : {rig_->host_address(), std::string("198.51.100.9"), std::string("192.0.2.0/24")}) {
    connected.insert(destination + via);
  }
  connected.insert("10.8.0.1 dev utun9 proto static");  // the tunnel gateway's own
  connected.insert("0.0.0.0/1 via 10.8.0.1 dev utun9 proto static");
  connected.insert("128.0.0.0/1 via 10.8.0.1 dev utun9 proto static");
  connected.insert("100.100.100.100/30 via 10.8.0.1 dev utun9 proto static");
  EXPECT_TRUE(routes_become(connected)) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes("nameserver 10.8.0.1\n")) << resolv_conf();
  // Traffic still crosses: the access server stays outside the tunnel.
  expect_uplink("routed through the tunnel", 5558);

  ASSERT_TRUE(w->send(rq::Disconnect{}));
  ASSERT_TRUE(w->answer_as<rs::DisconnectResult>());
  EXPECT_TRUE(routes_become(testing_support::route_rows::with(
      before, {"100.100.100.100/30 via 10.8.0.1 dev utun9 proto static"})))
      << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes("nameserver 10.77.0.1\n")) << resolv_conf();
}

TEST_F(Daemon, SplitRoutesAndTheDnsEntryGoWhenTheWindowCloses) {
  api_->edit(ApiOperation::InitConnection, [](json& reply) {
    reply["routes"] = json::array({"10.60.0.0/16", "10.77.0.0/24"});  // the second holds our own address
    reply["exclude-routes"] = json::array({"10.60.5.0/24"});
  });
  const auto before = added_routes();
  const std::string link = physical_link();
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  const std::string via = " via " + rig_->host_address() + " dev " + link + " proto static";
  auto connected = before;
  connected.insert(rig_->host_address() + via);
  connected.insert("10.60.5.0/24" + via);
  connected.insert("10.60.0.0/16 via 10.8.0.1 dev utun9 proto static");
  EXPECT_TRUE(routes_become(connected)) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes("nameserver 10.8.0.1\nnameserver 10.77.0.1\n")) << resolv_conf();

  w->close();
  EXPECT_TRUE(routes_become(before)) << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes("nameserver 10.77.0.1\n")) << resolv_conf();
}

TEST_F(Daemon, AnotherWindowClosingLeavesTheSessionAlone) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  {
    auto probe = window();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->send(rq::GetUserInfo{}));
    ASSERT_TRUE(probe->answer_as<rs::GetUserInfoResult>());
  }
  // The probe has gone; the session goes on and reports connected.
  const auto keepalives = w->keepalives(3);
  ASSERT_EQ(keepalives.size(), 3u);
  EXPECT_EQ(keepalives.back().status, kConnected);
  expect_uplink("still through the tunnel", 5556);
  expect_downlink("still out of the tunnel", 6667);
}

// Bytes the daemon must refuse without an answer and without closing the connection.
struct BadInput {
  const char* name;
  Bytes bytes;
};

// After bytes the daemon refused, the next Init is answered. A refusal drops the rest of the read
// it came in and a partial frame takes the start of the next write into it, so the first Init
// after the bad bytes may be lost; the one after that, in a later read, is not.
void expect_init_answered_after_refusal(Window& w, const std::string& device) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(w.send(init_request(device))) << "the daemon closed the connection";
    auto answer = w.answer(5s);
    if (!answer) continue;
    const auto* init = std::get_if<rs::InitOk>(&*answer);
    ASSERT_TRUE(init) << "answered with " << ip::debug_string(*answer);
    EXPECT_EQ(init->text, device);
    return;
  }
  FAIL() << "no Init was answered after the refused bytes";
}

TEST_F(Daemon, BadFramesGetNoAnswerAndTheConnectionStaysUsable) {
  auto first = window();
  ASSERT_TRUE(first);
  ASSERT_NO_FATAL_FAILURE(log_in(*first));
  const std::string saved = read_file(record_dir() / "gui.conf");
  ASSERT_FALSE(saved.empty());

  const std::vector<BadInput> cases = {
      {"ThreeBytes", {0xAA, 0x00, 0x00}},
      {"WrongMagic", {0xAB, 0x00, 0x00, 0x04}},
      {"ResponseFrame", encode_response(rs::InitOk{"not for the daemon"})},
      {"KeepAliveResponse", encode_response(rs::KeepAlive{1, 2, 1})},
      {"ActionZero", {0xAA, 0x00, 0x00, 0x00, 0x00}},
      {"UnknownAction", {0xAA, 0x00, 0x00, 0x29, 0x00}},
      {"LoginWithoutParameters", {0xAA, 0x00, 0x00, 0x03}},
      // Auth whose one parameter says 5 bytes where the area holds 1.
      {"ParameterPastTheArea", {0xAA, 0x00, 0x02, 0x01, 0x01, 0x05, 0x61}},
      // Login with one parameter of the two it needs.
      {"TooFewParameters", {0xAA, 0x00, 0x02, 0x03, 0x01, 0x01, 0x61}},
      // A header announcing more than any frame can be.
      {"LongerThanTheBuffer", {0xAA, 0xFF, 0xFF, 0x01, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->send_raw(c.bytes));
    ASSERT_NO_FATAL_FAILURE(expect_init_answered_after_refusal(*w, std::string("after-") + c.name));
    EXPECT_FALSE(w->ended());
  }
  EXPECT_EQ(read_file(record_dir() / "gui.conf"), saved);
}

TEST_F(Daemon, FramesAreCutFromTheStream) {
  auto w = window();
  ASSERT_TRUE(w);
  // Two frames in one write: both answered, in order.
  ASSERT_TRUE(w->send_raw(concat({encode(init_request("one")), encode(init_request("two"))})));
  auto one = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, "one");
  auto two = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->text, "two");

  // A frame split over two writes. The first write also carries a whole frame, so its answer
  // shows that the daemon has read the first half before the second is written.
  const Bytes three = encode(init_request("three"));
  const Bytes four = encode(init_request("four"));
  const auto half = static_cast<std::ptrdiff_t>(four.size() / 2);
  ASSERT_TRUE(w->send_raw(concat({three, Bytes(four.begin(), four.begin() + half)})));
  auto answer_three = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(answer_three);
  EXPECT_EQ(answer_three->text, "three");
  ASSERT_TRUE(w->send_raw(Bytes(four.begin() + half, four.end())));
  auto answer_four = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(answer_four);
  EXPECT_EQ(answer_four->text, "four");

  // Byte by byte, each its own write.
  for (std::uint8_t byte : encode(init_request("five"))) ASSERT_TRUE(w->send_raw({byte}));
  auto five = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(five);
  EXPECT_EQ(five->text, "five");
}

TEST_F(Daemon, AFloodFromOneWindowDoesNotStarveAnother) {
  auto flooder = window();
  ASSERT_TRUE(flooder);
  // Frames the daemon reads and refuses: responses, 2,000 of them.
  const Bytes one = encode_response(rs::KeepAlive{7, 8, 1});
  Bytes flood;
  for (int i = 0; i < 2000; ++i) flood.insert(flood.end(), one.begin(), one.end());
  std::atomic<bool> sent{false};
  std::thread writer([&] { sent = flooder->send_raw(flood); });

  auto other = window();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(init_request("not-starved")));
  const auto init = other->answer_as<rs::InitOk>();
  writer.join();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->text, "not-starved");
  EXPECT_TRUE(sent) << "the daemon stopped reading the flood";
  // The flooding connection is still served.
  ASSERT_NO_FATAL_FAILURE(expect_init_answered_after_refusal(*flooder, "flooder"));
}

TEST_F(Daemon, OddTextsAreAnsweredAndTheRecordSurvives) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));
  const std::string saved = read_file(record_dir() / "gui.conf");
  ASSERT_FALSE(saved.empty());

  // The longest text a frame can carry.
  const std::string longest(255, 'd');
  ASSERT_TRUE(w->send(init_request(longest)));
  const auto init = w->answer_as<rs::InitOk>();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->text, longest);

  // One byte more cannot be encoded here; written by hand, the length byte says 255 and 256
  // bytes follow. The daemon reads the 255 and ignores the rest.
  ip::CoreRequestMessage too_long = rq::Auth{std::string(256, 'u')};
  std::array<std::uint8_t, ip::kBufferSize> probe{};
  ASSERT_FALSE(too_long.fill_buffer(probe));
  Bytes hand_made = {0xAA, 0x01, 0x01, 0x01, 0x01, 0xFF};
  hand_made.insert(hand_made.end(), 256, 'u');
  ASSERT_TRUE(w->send_raw(hand_made));
  {
    const auto answer = w->answer();
    ASSERT_TRUE(answer);
    const auto* error = std::get_if<rs::ErrorMessage>(&*answer);
    const auto failed = error ? w->answer() : answer;
    ASSERT_TRUE(failed);
    const auto* auth = std::get_if<rs::AuthFailed>(&*failed);
    ASSERT_TRUE(auth) << ip::debug_string(*failed);
    EXPECT_EQ(auth->text, std::string(255, 'u'));
  }

  // Texts that are no user name: each answered with its request's failed kind.
  struct Odd {
    const char* name;
    ip::CoreRequestMessage request;
    bool login;  // LoginFailed, else AuthFailed
  };
  const std::vector<Odd> odd = {
      {"AuthInvalidUtf8", rq::Auth{"\xff\xfe\xc3"}, false},
      {"AuthNul", rq::Auth{std::string("ali\0ce", 6)}, false},
      {"LoginInvalidUtf8", rq::Login{"\xc0\xaf", kPassword}, true},
      {"LoginNulName", rq::Login{std::string("ali\0ce", 6), kPassword}, true},
      {"LoginNulPassword", rq::Login{kUser, std::string("pw\0", 3)}, true},
  };
  for (const auto& c : odd) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w->send(c.request));
    auto answer = w->answer();
    ASSERT_TRUE(answer) << "no answer";
    if (std::holds_alternative<rs::ErrorMessage>(*answer)) answer = w->answer();
    ASSERT_TRUE(answer) << "no answer after the error message";
    if (c.login) {
      EXPECT_TRUE(std::holds_alternative<rs::LoginFailed>(*answer)) << ip::debug_string(*answer);
    } else {
      EXPECT_TRUE(std::holds_alternative<rs::AuthFailed>(*answer)) << ip::debug_string(*answer);
    }
  }

  EXPECT_EQ(read_file(record_dir() / "gui.conf"), saved);
  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  const auto info = w->answer_as<rs::GetUserInfoResult>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->username, kUser);
}

TEST_F(Daemon, ARecordTooLongForAFrameIsNotSent) {
  // A public key longer than a frame's text can be is saved, but GetUserInfo cannot carry it.
  complete_replies([](json& reply) { reply["pubkey"] = std::string(300, 'k'); });
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));
  EXPECT_TRUE(std::filesystem::exists(record_dir() / "gui.conf"));
  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  // Nothing is sent for it (a cut key would be a wrong one); the next request is answered and
  // the connection kept.
  ASSERT_TRUE(w->send(rq::Auth{kUser}));
  const auto answer = w->answer();
  ASSERT_TRUE(answer) << "no answer after GetUserInfo";
  EXPECT_TRUE(std::holds_alternative<rs::AuthOk>(*answer)) << ip::debug_string(*answer);
  EXPECT_FALSE(w->ended());
}

// Without autologin the SDK keeps the device secret to itself, so there is nothing to save.
class DaemonWithoutAutologin : public Daemon {
 protected:
  bool autologin() const override { return false; }
};

TEST_F(DaemonWithoutAutologin, LoginSavesNoRecord) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(log_in(*w));
  EXPECT_FALSE(std::filesystem::exists(record_dir() / "gui.conf"));
  // No record, no answer: the Auth sent after it is the first thing answered.
  ASSERT_TRUE(w->send(rq::GetUserInfo{}));
  ASSERT_TRUE(w->send(rq::Auth{kUser}));
  const auto answer = w->answer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<rs::AuthOk>(*answer)) << ip::debug_string(*answer);
}

TEST_F(Daemon, TheIpcClientTalksToTheDaemon) {
  testing_support::PeerProcess client;
  ASSERT_TRUE(client.start(TELVO_IPC_CLIENT_PROGRAM,
                           {"--socket", socket_path_, "init", "linux", "by-hand", "uuid", "1.0", "true", "--", "auth",
                            kUser, "--", "login", kUser, kPassword, "--", "getuserinfo"}));
  std::vector<std::string> lines;
  while (auto line = client.line(kAnswerTimeout)) {
    if (line->rfind("KeepAlive(", 0) != 0) lines.push_back(*line);
  }
  EXPECT_EQ(client.wait(kAnswerTimeout), 0);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "InitOk(\"by-hand\")");
  EXPECT_EQ(lines[1].rfind("AuthOk(", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], std::string("LoginOk(\"") + kUser + "\")");
  // The record's values never reach a printed line.
  EXPECT_EQ(lines[3], "GetUserInfoResult(<redacted>, <redacted>, <redacted>)");

  // Bad command lines are refused before anything is sent.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--socket", socket_path_},
      {"nosuchrequest"},
      {"auth"},
      {"init", "a", "b", "c", "d", "maybe"},
      {"auth", std::string(256, 'x')},
      {"--wait", "soon", "connect"},
      {"connect", "--", "--", "connect"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    testing_support::PeerProcess refused;
    ASSERT_TRUE(refused.start(TELVO_IPC_CLIENT_PROGRAM, args));
    EXPECT_EQ(refused.wait(kAnswerTimeout), 2);
  }
}

// The service side relays the tunnel into a TUN device of this namespace, so a real TCP flow
// crosses. Up, the daemon reads it from utun9 as large segments and cuts them into the tunnel's
// packets; down, the engine hands over each pass's datagrams and the daemon merges their
// segments into super-packets for utun9. Either way the bytes must arrive whole and in order.
class DaemonWithRelay : public Daemon {
 protected:
  void shape_access_server(AccessServerConfig& config) const override { config.relay_tun = "relay0"; }
};

struct BulkDirection {
  const char* name;
  bool down;  // from the service to the daemon's side
};

class DaemonWithRelayBulk : public DaemonWithRelay, public ::testing::WithParamInterface<BulkDirection> {};

TEST_P(DaemonWithRelayBulk, ABulkTcpFlowCrossesTheTunnelIntact) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in service = endpoint("10.8.0.1", 5301);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&service), sizeof service), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);

  constexpr std::size_t kSize = 8 << 20;
  std::vector<std::uint8_t> sent(kSize);
  for (std::size_t i = 0; i < kSize; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  const timeval patience{20, 0};  // a stalled flow fails the case instead of hanging it
  int client = -1;
  ASSERT_TRUE(rig_->run_in_netns([&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  ASSERT_GE(client, 0);
  // The SDK may still be registering: the handshake is tried again until it gets through.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return ::connect(client, reinterpret_cast<const sockaddr*>(&service), sizeof service) == 0; },
      kAnswerTimeout))
      << std::strerror(errno);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0) << std::strerror(errno);
  const int from = GetParam().down ? accepted : client;
  const int to = GetParam().down ? client : accepted;
  ::setsockopt(from, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  ::setsockopt(to, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // What utun9 took in and the relay sent down before the flow, to count the flow's own.
  std::optional<std::uint64_t> device_before;
  ASSERT_TRUE(rig_->run_in_netns([&] { device_before = testing_support::received_packets("utun9"); }));
  ASSERT_TRUE(device_before.has_value());
  const auto relayed_before = access_->relay_counters();
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < kSize) {
      const ssize_t n = ::send(from, sent.data() + done, kSize - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(from, SHUT_WR);
  });
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(to, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  writer.join();
  std::optional<std::uint64_t> device_after;
  ASSERT_TRUE(rig_->run_in_netns([&] { device_after = testing_support::received_packets("utun9"); }));
  ::close(accepted);
  ::close(client);
  ::close(listener);
  ASSERT_EQ(received.size(), kSize);
  EXPECT_TRUE(received == sent) << "the bytes arrived changed or out of order";
  const auto relayed = access_->relay_counters();
  if (!GetParam().down) {
    EXPECT_GT(relayed.up_packets, kSize / 1400);
    return;
  }
  const std::uint64_t down = relayed.down_packets - relayed_before.down_packets;
  EXPECT_GT(down, kSize / 1400);
  // One write per packet would make the two equal: fewer writes than packets means merged ones.
  ASSERT_TRUE(device_after.has_value());
  EXPECT_LT(*device_after - *device_before, down) << "utun9 took every segment in a write of its own";
}

INSTANTIATE_TEST_SUITE_P(Directions, DaemonWithRelayBulk,
                         ::testing::Values(BulkDirection{"Up", false}, BulkDirection{"Down", true}),
                         [](const auto& direction) { return std::string(direction.param.name); });

// The socket is every local user's: while one window's tunnel is up, another's Init must neither
// take its instance away nor leave the routes pointing into a tunnel nobody carries.
TEST_F(Daemon, AnotherUsersInitWhileTheTunnelIsUpIsRefusedAndTheOwnersOwnEndsTheSessionFirst) {
  const auto before = added_routes();
  const std::string resolv_before = resolv_conf();
  auto owner = window();
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(connect(*owner));
  // Global mode (the account API answers 0.0.0.0/0); the DNS entry is the route task's last step.
  ASSERT_TRUE(resolv_conf_becomes("nameserver 10.8.0.1\n")) << resolv_conf();
  const auto connected = added_routes();
  ASSERT_TRUE(connected.contains("0.0.0.0/1 via 10.8.0.1 dev utun9 proto static"))
      << ::testing::PrintToString(connected);

  auto stranger = open_as(kNobody, socket_path_);
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(stranger->send(init_request("stranger")));
  const auto refused = stranger->answer_as<rs::InitFailed>();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->text.empty());
  // Nothing changed: the routes, the DNS entry and the session are still the owner's.
  EXPECT_EQ(added_routes(), connected);
  EXPECT_EQ(resolv_conf(), "nameserver 10.8.0.1\n");
  expect_uplink("after the stranger's Init", 5571);
  expect_downlink("after the stranger's Init", 6691);
  EXPECT_TRUE(owner->keepalive_with(kConnected));
  EXPECT_TRUE(stranger->waiting_now().empty()) << "the stranger got another window's frames";

  // The owner's own Init ends its session as its close would, then starts afresh.
  ASSERT_TRUE(owner->send(init_request("afresh")));
  const auto init = owner->answer_as<rs::InitOk>();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->text, "afresh");
  EXPECT_TRUE(routes_become(
      testing_support::route_rows::with(before, {"100.100.100.100/30 via 10.8.0.1 dev utun9 proto static"})))
      << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes(resolv_before)) << resolv_conf();
  expect_downlink_stops(6692);
  // With no tunnel up, anybody's Init replaces the instance.
  ASSERT_TRUE(stranger->send(init_request("stranger")));
  const auto taken = stranger->answer_as<rs::InitOk>();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "stranger");
}

// A window that can no longer be written to is gone, even before its end of the stream arrives:
// its session must not stay behind without anybody to end it.
TEST_F(Daemon, AWriteThatFailsOnTheOwnersConnectionEndsItsSession) {
  const auto before = added_routes();
  const std::string resolv_before = resolv_conf();
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  ASSERT_TRUE(resolv_conf_becomes("nameserver 10.8.0.1\n")) << resolv_conf();
  // The window takes nothing more: the next keep-alive the daemon writes fails.
  ASSERT_EQ(::shutdown(w->fd(), SHUT_RD), 0);
  EXPECT_TRUE(routes_become(
      testing_support::route_rows::with(before, {"100.100.100.100/30 via 10.8.0.1 dev utun9 proto static"})))
      << ::testing::PrintToString(added_routes());
  EXPECT_TRUE(resolv_conf_becomes(resolv_before)) << resolv_conf();
  expect_downlink_stops(6693);
  EXPECT_NE(rig_->stderr_text().find("response send error: "), std::string::npos) << rig_->stderr_text();
}

// Windows come and go for the whole life of the daemon: none may leave a descriptor or memory
// behind, or near 1,024 descriptors the daemon could no longer open what removes routes.
TEST_F(DaemonWithSmallQuarantine, AThousandWindowsOpenedAndClosedLeaveDescriptorsAndMemoryFlat) {
  const auto windows = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto w = window();
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->send(init_request("window-" + std::to_string(i))));
      ASSERT_TRUE(w->answer_as<rs::InitOk>()) << "window " << i;
    }
    // A probe's round trip: its connection came after the last window's end, which is handled
    // by then.
    auto probe = window();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->send(init_request("probe")));
    ASSERT_TRUE(probe->answer_as<rs::InitOk>());
  };
  // What the first windows make once and keep: the resolver, the TLS roots, and the heap's
  // arenas and the sanitizer's caches grown to the most instances that were still ending their
  // threads at once, which follows how busy the machine is. A second thousand must find all of
  // that and keep nothing more.
  ASSERT_NO_FATAL_FAILURE(windows(1000));
  const std::size_t descriptors = settled_descriptors();
  const std::size_t resident = daemon_resident_kib();
  ASSERT_GT(descriptors, 0u);
  ASSERT_GT(resident, 0u);

  ASSERT_NO_FATAL_FAILURE(windows(1000));
  EXPECT_TRUE(testing_support::wait_until([&] { return daemon_descriptors() <= descriptors; }, kAnswerTimeout))
      << daemon_descriptors() << " descriptors open, " << descriptors << " before";
  // Generous: the sanitizers' own bookkeeping grows with the work done; what a window would keep
  // is far more than this once multiplied by a thousand.
  constexpr std::size_t kAllowedGrowthKib = 64 * 1024;
  EXPECT_LE(daemon_resident_kib(), resident + kAllowedGrowthKib) << "resident size " << resident << " KiB before";
}

TEST_F(Daemon, WindowsBeyondSixtyFourAreClosedAtOnce) {
  std::vector<std::unique_ptr<Window>> served;
  for (int i = 0; i < 64; ++i) {
    served.push_back(window());
    ASSERT_TRUE(served.back());
    if (i == 0) {
      // The rig's own probe, closed before, is gone once this is answered.
      ASSERT_TRUE(served.back()->send(init_request("probe")));
      ASSERT_TRUE(served.back()->answer_as<rs::InitOk>());
    }
  }
  // Answered once every one of them has been accepted (and the rig's own probe has gone).
  ASSERT_TRUE(served.back()->send(init_request("probe")));
  ASSERT_TRUE(served.back()->answer_as<rs::InitOk>());
  auto extra = window();
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->answer(kAnswerTimeout));
  EXPECT_TRUE(extra->ended()) << "the 65th window was not closed";
  // The 64 are served.
  ASSERT_TRUE(served.front()->send(init_request("probe")));
  EXPECT_TRUE(served.front()->answer_as<rs::InitOk>());
  ASSERT_TRUE(served.back()->send(init_request("the 64th")));
  EXPECT_TRUE(served.back()->answer_as<rs::InitOk>());
  // One slot set free takes the next window; the round trip after the close has it handled.
  served.front()->close();
  ASSERT_TRUE(served.back()->send(init_request("probe")));
  ASSERT_TRUE(served.back()->answer_as<rs::InitOk>());
  auto next = window();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->send(init_request("probe")));
  EXPECT_TRUE(next->answer_as<rs::InitOk>());
  EXPECT_FALSE(next->ended());
  const std::string errors = rig_->stderr_text();
  std::size_t lines = 0;
  for (std::size_t at = errors.find("window refused"); at != std::string::npos;
       at = errors.find("window refused", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << errors;
}

// The log lines of `text` after their time stamp ("2026/12/16 05:26:18"), for lines that have one.
std::vector<std::string> stamped_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
    if (line.size() <= kShape.size()) continue;
    bool stamped = true;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
      stamped = stamped && (kShape[i] == 'd' ? digit : line[i] == kShape[i]);
    }
    if (stamped) out.push_back(line.substr(kShape.size()));
  }
  return out;
}

bool has_line(const std::string& text, const std::string& rest) {
  const auto lines = stamped_lines(text);
  return std::find(lines.begin(), lines.end(), rest) != lines.end();
}

// What the daemon logs is all an administrator has: systemd puts its standard error in the journal.
TEST_F(Daemon, ItsLogReachesStandardErrorInTheWindowsLineFormatAndHoldsNoSecret) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  ASSERT_TRUE(w->send_raw({0x55, 0x00, 0x00, 0x04}));
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        return has_line(rig_->stderr_text(), " ERROR [telvo_gui::core_daemon::core_service] convert error: IDError");
      },
      kAnswerTimeout))
      << rig_->stderr_text();
  const std::string errors = rig_->stderr_text();
  EXPECT_TRUE(has_line(errors, " INFO [telvo_gui::core_daemon::core_service] Permission set ok")) << errors;
  // Info and above unless TELVO_LOG says otherwise.
  for (const auto& line : stamped_lines(errors)) {
    EXPECT_FALSE(line.starts_with(" DEBUG ") || line.starts_with(" TRACE ")) << line;
  }
  for (const std::string& secret : {std::string(kPassword), std::string(kToken), testing_support::to_hex(kKey)}) {
    EXPECT_EQ(errors.find(secret), std::string::npos) << secret;
  }
}

class DaemonLoggingErrorsOnly : public Daemon {
  std::vector<std::string> daemon_environment() const override { return {"TELVO_LOG=error"}; }
};

TEST_F(DaemonLoggingErrorsOnly, OnlyErrorsAreWritten) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->send_raw({0x55, 0x00, 0x00, 0x04}));
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        return rig_->stderr_text().find("ERROR [telvo_gui::core_daemon::core_service] convert error: IDError") !=
               std::string::npos;
      },
      kAnswerTimeout))
      << rig_->stderr_text();
  EXPECT_EQ(rig_->stderr_text().find(" INFO ["), std::string::npos) << rig_->stderr_text();
}

// The engine runs inside libvmsdk.so, with a copy of the logging facade of its own: its records
// reach the daemon's standard error all the same, so a lost keepalive, a failed reconnection or
// an account API error leaves a line for an administrator. Even at the most verbose level none
// holds what the rig's services hand out as secrets.
class DaemonLoggingEverything : public Daemon {
  std::vector<std::string> daemon_environment() const override { return {"TELVO_LOG=trace"}; }
};

TEST_F(DaemonLoggingEverything, TheEnginesAccountAndRegistrationLinesReachStandardErrorWithoutASecret) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_NO_FATAL_FAILURE(connect(*w));
  const std::vector<std::string> engine_lines = {
      " INFO [vmsdk] SDK Init: platform = linux, device_name = netns-host",
      " INFO [vmsdk] API-CALL-STARTS: GetAuthentication",
      " INFO [vmsdk] API-CALL-STARTS: Login",
      " INFO [vmsdk] API-CALL-CB: Login at ok callback",
      " INFO [vmsdk] API-CALL-STARTS: 2 api_connect",
      " INFO [vmsdk] API-CALL-CB: api_connect ok cb",
      " INFO [vmsdk::inner] SDK Connected @ " + std::to_string(kSsid),
  };
  const auto has_all = [&](const std::string& text) {
    const auto lines = stamped_lines(text);
    return std::all_of(engine_lines.begin(), engine_lines.end(), [&](const std::string& wanted) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(wanted); });
    });
  };
  // The queue writes on a thread of its own: the lines may follow the answers.
  EXPECT_TRUE(testing_support::wait_until([&] { return has_all(rig_->stderr_text()); }, kAnswerTimeout))
      << rig_->stderr_text();
  const std::string errors = rig_->stderr_text();
  const std::vector<std::string> secrets = {
      kPassword,
      kToken,
      testing_support::to_hex(kKey),
      api_->secret_of(kUser),
      api_->device_key().public_key,
  };
  for (const auto& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(errors.find(secret), std::string::npos) << secret;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  daemon_rig::enter_own_namespace();
  return RUN_ALL_TESTS();
}
