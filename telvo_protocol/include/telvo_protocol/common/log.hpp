#pragma once
// One logging facade for every component. Each module logs under its own target (its module
// path, e.g. "vmsdk::inner"); records go nowhere until a role installs a sink (the window and
// the daemon do). Tests attach a CaptureSink to see what was logged.
//
// Every binary that links this static library holds a copy of its own: libvmsdk.so keeps its copy
// inside, so a host that wants the engine's records installs its sink there too
// (vmsdk_install_log_sink in vmsdk_log.hpp).
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace telvo_protocol::log {

// The logger of one target. The reference stays valid for the life of the process, so a module
// keeps it in a function-local static.
spdlog::logger& target(std::string_view name);

// Adds a sink that receives the records of every target at `level` or above; installing a sink
// again only changes its level. Until the first install every record is discarded at the cost of
// one level check.
void install(spdlog::sink_ptr sink, spdlog::level::level_enum level);
void uninstall(const spdlog::sink_ptr& sink);

struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records();
  // True when some captured message contains `text`.
  bool contains(std::string_view text);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

// Captures every record while it lives (for tests).
class ScopedCapture {
 public:
  explicit ScopedCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace telvo_protocol::log
