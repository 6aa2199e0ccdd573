// What every operation shares: the account API exchange, results to the engine, deliveries, reply fields.
#include "worker/state.hpp"

#include "sdk/runtime.hpp"

#include "telvo_protocol/api/serializer.hpp"
#include "telvo_protocol/common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace vmsdk::worker {

namespace detail {
// Deliveries spawned by this thread so far. The worker's loop compares it around an operation:
// an operation that failed by an exception is answered by the loop only when it had not
// answered yet, so no callback runs twice. Per thread because one worker is one thread.
thread_local std::uint64_t deliveries_spawned = 0;
std::uint64_t deliveries_on_this_thread() noexcept {
  return deliveries_spawned;
}
}  // namespace detail

namespace {

using nlohmann::json;

spdlog::logger& logger() {
  static spdlog::logger& l = telvo_protocol::log::target("vmsdk");
  return l;
}

void log_line(const std::string& line) {
  if (!line.empty()) logger().info("{}", line);
}

// Every delivery goes through here: on the runtime, or (a worker driven by hand, without one)
// on the calling thread, since the answer has to reach the host either way.
void spawn(Runtime* runtime, std::function<void()> task) {
  if (runtime) {
    runtime->spawn(std::move(task));
    ++detail::deliveries_spawned;
    return;
  }
  ++detail::deliveries_spawned;
  try {
    task();
  } catch (...) {
    logger().error("delivery failed");
  }
}

}  // namespace

Worker::Worker(WorkerContext context, WorkerSettings settings)
    : context_(std::move(context)), settings_(std::move(settings)) {
  if (!settings_.clock) settings_.clock = &process_clock();
}

void Worker::set_last_error(std::string text) {
  if (!context_.last_error) return;
  if (auto guard = context_.last_error->write()) **guard = std::move(text);
}

telvo_protocol::expected<nlohmann::json, http::Error> Worker::exchange(std::string body) {
  using telvo_protocol::make_unexpected;
  if (!context_.runtime) return make_unexpected(http::Error{http::ErrorKind::RequestError, "no runtime"});
  try {
    auto done = boost::asio::co_spawn(context_.runtime->context(),
                                      http::do_http_request(std::move(body), settings_.http.primary_url,
                                                            settings_.http.fallback_url, true, settings_.http),
                                      boost::asio::use_future);
    return done.get();
  } catch (const std::exception& e) {
    return make_unexpected(http::Error{http::ErrorKind::RequestError, e.what()});
  }
}

void Worker::try_send(InnerTaskResult result, std::string_view error_prefix) {
  auto sent = context_.results.try_send(std::move(result));
  if (!sent) logger().error("{}{}", error_prefix, to_string(sent.error().reason));
}

void Worker::send(InnerTaskResult result) {
  // A closed queue means the engine has gone; nobody is left to tell.
  (void)context_.results.send(std::move(result));
}

void Worker::deliver_result(ResultCallbackFn callback, void* user_data, std::string text, std::string_view line,
                            std::string_view first_line) {
  spawn(context_.runtime, [callback, user_data, text = std::move(text), line = std::string(line),
                           first = std::string(first_line)]() noexcept {
    log_line(first);
    // The copy is what the callback may read; it lives exactly as long as the call.
    std::unique_ptr<char[]> copy;
    std::uint32_t length = 0;
    const bool fits = text.size() <= std::numeric_limits<std::uint32_t>::max() && text.find('\0') == std::string::npos;
    if (fits) {
      try {
        copy.reset(new char[text.size() + 1]);
        std::memcpy(copy.get(), text.data(), text.size());
        copy[text.size()] = '\0';
        length = static_cast<std::uint32_t>(text.size());
      } catch (...) {
        copy.reset();
      }
    }
    static const char empty[1] = {'\0'};
    log_line(line);
    if (callback) callback(user_data, copy ? copy.get() : empty, copy ? length : 0);
  });
}

void Worker::deliver_failure(ResultCallbackFn callback, void* user_data, std::string_view line, bool null_text) {
  spawn(context_.runtime, [callback, user_data, line = std::string(line), null_text]() noexcept {
    log_line(line);
    if (callback) callback(user_data, null_text ? nullptr : "", 0);
  });
}

void Worker::deliver_status(StatusCallbackFn callback, void* user_data, bool status, std::string_view line,
                            std::string_view after) {
  spawn(context_.runtime,
        [callback, user_data, status, line = std::string(line), after = std::string(after)]() noexcept {
          log_line(line);
          if (callback) callback(user_data, status);
          log_line(after);
        });
}

bool present(const nlohmann::json& reply, std::string_view key) {
  return !member(reply, key).is_null();
}

const nlohmann::json& member(const nlohmann::json& reply, std::string_view key) {
  static const json null_value;
  if (!reply.is_object()) return null_value;
  const auto found = reply.find(std::string(key));
  return found == reply.end() ? null_value : *found;
}

std::string text_or_empty(const nlohmann::json& reply, std::string_view key) {
  const json& value = member(reply, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<bool> ok_of(const nlohmann::json& reply) {
  const json& ok = member(reply, "ok");
  if (!ok.is_boolean()) return std::nullopt;
  return ok.get<bool>();
}

std::string delivered_text(const nlohmann::json& reply) {
  return telvo_protocol::api::compact_text(reply);
}

std::vector<IpNetwork> disable_routes_of(const nlohmann::json& list) {
  std::vector<IpNetwork> networks;
  if (!list.is_array()) return networks;
  for (const auto& element : list) {
    if (!element.is_string()) continue;
    // The QoS rules' reader with the prefix held to plain digits: the service writes this list as
    // CIDR texts, so a sign or padding means a mistyped entry.
    if (auto network = IpNetwork::parse(element.get_ref<const std::string&>(), IpNetwork::PrefixText::PlainDigits)) {
      networks.push_back(*network);
    }
  }
  return networks;
}

}  // namespace vmsdk::worker
