#pragma once
// A routing table in memory for the route task, with the kernel's answers to the requests it
// sends: an add of a destination already present is EEXIST (NLM_F_EXCL), a delete that matches no
// entry (same destination; gateway and interface where given) is ESRCH. Every request is kept in
// order, and any one can be refused with an errno of the test's choosing.
#include "core_daemon/route/route_settings.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

namespace ro = telvo_gui::core_daemon::route_operations;

class FakeRoutes : public ro::RouteEnvironment {
 public:
  enum class Op { Add, Remove, Dump };
  struct Request {
    Op op;
    ro::netlink::Route route;  // empty for a dump
    ro::netlink::AttributeOrder order = ro::netlink::AttributeOrder::DestinationFirst;
    bool operator==(const Request&) const = default;
  };

  // What check_nic and get_tun_info find. get_tun_info gives `tun` with the gateway it is asked
  // for, or an empty record when there is no tunnel.
  std::optional<ro::NICInfo> physical;
  std::optional<ro::NICInfo> tun;
  std::optional<ro::netlink::Error> tun_error;
  // An errno for a request, or 0 to let the table answer.
  std::function<int(const Request&)> refuse;
  // open() fails with this errno when it is not 0.
  int open_error = 0;
  // Dump entries of other tables (a local table's own addresses, say), listed after the main
  // table's.
  std::vector<ro::netlink::RouteEntry> other_tables;
  // When not 0, a dump ends at once with an error item carrying this errno.
  int dump_error = 0;

  std::vector<ro::netlink::Route> table() const {
    std::lock_guard lock(mutex_);
    return table_;
  }
  void set_table(std::vector<ro::netlink::Route> routes) {
    std::lock_guard lock(mutex_);
    table_ = std::move(routes);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void forget_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  int opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }

  telvo_protocol::expected<std::unique_ptr<ro::RouteTable>, ro::netlink::Error> open() override {
    std::lock_guard lock(mutex_);
    if (open_error != 0) return telvo_protocol::make_unexpected(ro::netlink::Error{open_error});
    ++opens_;
    return std::unique_ptr<ro::RouteTable>(std::make_unique<Connection>(*this));
  }
  boost::asio::awaitable<std::optional<ro::NICInfo>> physical_nic() override { co_return physical; }
  boost::asio::awaitable<telvo_protocol::expected<ro::NICInfo, ro::netlink::Error>> tun_info(
      std::string name, ro::address_v4 gateway) override {
    if (tun_error) co_return telvo_protocol::make_unexpected(*tun_error);
    if (!tun || tun->name != name) co_return ro::NICInfo{};
    auto info = *tun;
    info.gateway = gateway;
    co_return info;
  }

  // No rules or tables of the daemon's own here: the route task never asks for the four below.
  bool has_policy_tables() const override { return false; }
  telvo_protocol::expected<void, ro::netlink::Error> sync_bypass(const ro::bypass::Settings& /*settings*/,
                                                                 std::uint32_t /*tun_index*/,
                                                                 std::optional<ro::address_v4> /*dns*/) override {
    return telvo_protocol::make_unexpected(ro::netlink::Error{EOPNOTSUPP});
  }
  telvo_protocol::expected<void, ro::netlink::Error> remove_bypass(const ro::bypass::Settings& /*settings*/) override {
    return telvo_protocol::make_unexpected(ro::netlink::Error{EOPNOTSUPP});
  }
  telvo_protocol::expected<void, ro::netlink::Error> sync_global(
      const ro::global_table::Settings& /*settings*/, const ro::global_table::Tunnel& /*tunnel*/,
      std::span<const ro::netlink::Route> /*ours*/) override {
    return telvo_protocol::make_unexpected(ro::netlink::Error{EOPNOTSUPP});
  }
  telvo_protocol::expected<void, ro::netlink::Error> remove_global(
      const ro::global_table::Settings& /*settings*/) override {
    return telvo_protocol::make_unexpected(ro::netlink::Error{EOPNOTSUPP});
  }
  // What physical_nic() finds, mark or not: no rule here sends marked packets another way.
  boost::asio::awaitable<std::optional<ro::NICInfo>> physical_nic_for_mark(std::uint32_t /*mark*/) override {
    return physical_nic();
  }
  // No network watch: the table in memory changes only as the test changes it.
  int open_watch() override { return -1; }
  // The device's address as the route task puts it back; refused with `restore_error` when set.
  telvo_protocol::expected<void, ro::netlink::Error> restore_tun(std::uint32_t index,
                                                                 const telvo_gui::core_daemon::message::DHCP& dhcp) override {
    std::lock_guard lock(mutex_);
    restores_.push_back({index, dhcp});
    if (restore_error != 0) return telvo_protocol::make_unexpected(ro::netlink::Error{restore_error});
    return {};
  }
  int restore_error = 0;
  std::vector<std::pair<std::uint32_t, telvo_gui::core_daemon::message::DHCP>> restores() const {
    std::lock_guard lock(mutex_);
    return restores_;
  }

 private:
  std::vector<std::pair<std::uint32_t, telvo_gui::core_daemon::message::DHCP>> restores_;
  class Connection final : public ro::RouteTable {
   public:
    explicit Connection(FakeRoutes& routes) : routes_(routes) {}
    telvo_protocol::expected<void, ro::netlink::Error> add(const ro::netlink::Route& route,
                                                           ro::netlink::AttributeOrder order) override {
      return routes_.answer({Op::Add, route, order});
    }
    telvo_protocol::expected<void, ro::netlink::Error> remove(const ro::netlink::Route& route) override {
      return routes_.answer({Op::Remove, route});
    }
    ro::netlink::Dump<ro::netlink::RouteEntry> dump() override { return routes_.dump(); }

   private:
    FakeRoutes& routes_;
  };

  telvo_protocol::expected<void, ro::netlink::Error> answer(const Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (refuse) {
      if (const int error = refuse(request); error != 0) {
        return telvo_protocol::make_unexpected(ro::netlink::Error{error});
      }
    }
    const auto& route = request.route;
    const auto same_destination = [&](const ro::netlink::Route& entry) {
      return entry.destination == route.destination;
    };
    if (request.op == Op::Add) {
      if (std::any_of(table_.begin(), table_.end(), same_destination)) {
        return telvo_protocol::make_unexpected(ro::netlink::Error{EEXIST});
      }
      table_.push_back(route);
      return {};
    }
    const auto match = std::find_if(table_.begin(), table_.end(), [&](const ro::netlink::Route& entry) {
      return same_destination(entry) && (!route.gateway || entry.gateway == route.gateway) &&
             (!route.output_interface || entry.output_interface == route.output_interface);
    });
    if (match == table_.end()) return telvo_protocol::make_unexpected(ro::netlink::Error{ESRCH});
    table_.erase(match);
    return {};
  }

  ro::netlink::Dump<ro::netlink::RouteEntry> dump() {
    std::lock_guard lock(mutex_);
    requests_.push_back({Op::Dump, {}});
    ro::netlink::Dump<ro::netlink::RouteEntry> out;
    if (dump_error != 0) {
      out.error = ro::netlink::Error{dump_error};
      return out;
    }
    for (const auto& route : table_) {
      ro::netlink::RouteEntry entry;
      entry.family = AF_INET;
      entry.destination_length = route.destination.prefix_length;
      entry.table = RT_TABLE_MAIN;
      entry.protocol = RTPROT_STATIC;
      entry.type = RTN_UNICAST;
      if (route.destination.prefix_length != 0) entry.destination = route.destination.address;
      entry.gateway = route.gateway;
      entry.output_interface = route.output_interface;
      out.entries.push_back(entry);
    }
    out.entries.insert(out.entries.end(), other_tables.begin(), other_tables.end());
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<ro::netlink::Route> table_;
  std::vector<Request> requests_;
  int opens_ = 0;
};

}  // namespace testing_support
