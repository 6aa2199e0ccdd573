// The logger registry behind the facade: one logger per target, installed sinks, and the capture sink.
#include "telvo_protocol/common/log.hpp"

#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <map>

namespace telvo_protocol::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<std::pair<spdlog::sink_ptr, spdlog::level::level_enum>> installed;
  spdlog::level::level_enum level = spdlog::level::off;

  void recompute_level() {
    level = spdlog::level::off;
    for (auto& [sink, lvl] : installed) level = std::min(level, lvl);
    for (auto& [name, logger] : loggers) logger->set_level(level);
  }
};

Registry& registry() {
  // Never destroyed: loggers are used from threads that may outlive static destruction.
  static auto* r = new Registry;
  return *r;
}

}  // namespace

spdlog::logger& target(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    auto logger = std::make_unique<spdlog::logger>(std::string(name), r.fanout);
    logger->set_level(r.level);
    it = r.loggers.emplace(std::string(name), std::move(logger)).first;
  }
  return *it->second;
}

void install(spdlog::sink_ptr sink, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  sink->set_level(level);
  // A host hands its sinks to the engine library's copy of this facade as well; where the two
  // copies are one (a static build) the second install must not double every line.
  const auto known =
      std::find_if(r.installed.begin(), r.installed.end(), [&](auto& entry) { return entry.first == sink; });
  if (known != r.installed.end()) {
    known->second = level;
  } else {
    r.fanout->add_sink(sink);
    r.installed.emplace_back(std::move(sink), level);
  }
  r.recompute_level();
}

void uninstall(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.fanout->remove_sink(sink);
  std::erase_if(r.installed, [&](auto& entry) { return entry.first == sink; });
  r.recompute_level();
}

std::vector<Record> CaptureSink::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

bool CaptureSink::contains(std::string_view text) {
  std::lock_guard lock(mutex_);
  for (auto& r : records_)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back(Record{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                            std::string(msg.payload.data(), msg.payload.size())});
}

ScopedCapture::ScopedCapture(spdlog::level::level_enum level) : sink_(std::make_shared<CaptureSink>()) {
  install(sink_, level);
}

ScopedCapture::~ScopedCapture() { uninstall(sink_); }

}  // namespace telvo_protocol::log
