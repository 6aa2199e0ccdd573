// Installing and removing 10,000 split-mode tunnel routes, as the route task does on Configure and
// Clear (make_routes, then purge_routes with its route dump), against ip(8) adding and deleting the
// same 10,000 routes from one batch file in the same run. The ratio of the two is the figure.
//
// Runs in a network namespace of its own (needs root): a veth pair stands for the physical
// interface and a TUN device "utun9" for the tunnel. The host's routing table is never touched.
#include "core_daemon/route/nic.hpp"
#include "core_daemon/route/route_task.hpp"
#include "testing/netns_setup.hpp"

#include <benchmark/benchmark.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace ro = telvo_gui::core_daemon::route_operations;
using testing_support::netns_setup::ip;

constexpr std::size_t kRoutes = 10000;

// 20.0.0.0/24, 20.0.1.0/24, ...: none holds the physical address, all distinct.
std::vector<ro::Ipv4Network> routes() {
  std::vector<ro::Ipv4Network> out;
  out.reserve(kRoutes);
  for (std::uint32_t i = 0; i < kRoutes; ++i) out.push_back({ro::address_v4((20u << 24) | (i << 8)), 24});
  return out;
}

ro::NICInfo physical() {
  return {::if_nametoindex("eth0"), "eth0", ro::address_v4::from_string("192.168.1.20"),
          ro::address_v4::from_string("192.168.1.1")};
}

ro::NICInfo tunnel() {
  return {::if_nametoindex("utun9"), "utun9", ro::address_v4::from_string("10.8.0.2"),
          ro::address_v4::from_string("10.8.0.1")};
}

void BM_RouteTaskInstallAndRemove(benchmark::State& state) {
  const auto environment = ro::kernel_environment();
  const auto all = routes();
  const auto phys = physical();
  const auto tun = tunnel();
  for (auto _ : state) {
    auto listed = all;
    std::vector<ro::Ipv4Network> excludes;
    ro::make_routes(*environment, listed, excludes, phys, tun);
    if (listed.size() != kRoutes) {
      state.SkipWithError("the kernel refused some routes");
      break;
    }
    if (!ro::purge_routes(*environment, listed, excludes, phys, tun) || !listed.empty()) {
      state.SkipWithError("some routes were not removed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRoutes));
}

void BM_IpBatchAddAndDelete(benchmark::State& state) {
  const std::filesystem::path batch = std::filesystem::temp_directory_path() /
                                      ("route_bench." + std::to_string(::getpid()) + ".batch");
  {
    std::ofstream out(batch);
    for (const auto& prefix : routes()) {
      out << "route add " << prefix.address.to_string() << "/24 via 10.8.0.1 dev utun9 proto static\n";
    }
    for (const auto& prefix : routes()) out << "route del " << prefix.address.to_string() << "/24 via 10.8.0.1\n";
  }
  for (auto _ : state) {
    if (ip({"-batch", batch.c_str()}) != 0) {
      state.SkipWithError("ip -batch failed");
      break;
    }
  }
  std::filesystem::remove(batch);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRoutes));
}

bool make_links() {
  return ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer"}) == 0 &&
         ip({"addr", "add", "192.168.1.20/24", "dev", "eth0"}) == 0 && ip({"link", "set", "eth0peer", "up"}) == 0 &&
         ip({"link", "set", "eth0", "up"}) == 0 &&
         ip({"route", "add", "default", "via", "192.168.1.1", "dev", "eth0"}) == 0 &&
         ip({"tuntap", "add", "utun9", "mode", "tun"}) == 0 &&
         ip({"addr", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "utun9"}) == 0 &&
         ip({"link", "set", "utun9", "up"}) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "route_bench needs root: it makes a network namespace, a veth pair and a TUN device\n");
    return 1;
  }
  if (const auto why = testing_support::netns_setup::enter_own_netns(); !why.empty()) {
    std::fprintf(stderr, "route_bench: %s\n", why.c_str());
    return 1;
  }
  if (!make_links()) {
    std::fprintf(stderr, "route_bench: cannot make the namespace's links\n");
    return 1;
  }
  // Wall time for both: ip(8) spends its time in a child process.
  benchmark::RegisterBenchmark("BM_IpBatchAddAndDelete", BM_IpBatchAddAndDelete)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_RouteTaskInstallAndRemove", BM_RouteTaskInstallAndRemove)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
