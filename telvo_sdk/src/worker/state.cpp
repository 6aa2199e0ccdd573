// What every operation shares: the account API exchange, results to the engine, deliveries, reply fields.
#include "worker/state.hpp"

#include "common/runtime.hpp"

#include "telvo_protocol/api/serializer.hpp"
#include "telvo_protocol/common/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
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

namespace {

namespace asio = boost::asio;
using Reply = telvo_protocol::expected<nlohmann::json, http::Error>;

// How often a cancellable exchange looks at the wanted session while it waits for the reply.
constexpr std::chrono::milliseconds kWantedPoll{50};

// One exchange as both sides see it: the worker waits for `reply`, the coroutine runs on
// `strand`. The strand is what makes the cancellation safe: asio's signal may only be emitted
// where the operation it reaches runs, and the flag tells a late emission that there is nothing
// left to reach.
struct PendingExchange {
  explicit PendingExchange(asio::io_context& context) : strand(asio::make_strand(context)) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal cancel;  // emitted on the strand only
  bool finished = false;             // read and written on the strand only
  std::promise<Reply> reply;
};

}  // namespace

Reply Worker::exchange(http::BodyMaker make_body, std::optional<SessionGeneration> while_wanted) {
  using telvo_protocol::make_unexpected;
  if (!context_.runtime) return make_unexpected(http::Error{http::ErrorKind::RequestError, "no runtime"});
  try {
    auto call = std::make_shared<PendingExchange>(context_.runtime->context());
    auto done = call->reply.get_future();
    // The coroutine takes copies of the settings and URLs, and the maker itself: an exchange that
    // is given up on runs to its own end without this worker.
    auto request = http::do_http_request(std::move(make_body), settings_.http.primary_url, settings_.http.fallback_url,
                                         true, settings_.http);
    // The function object lives in the coroutine's outermost frame, so the signal it keeps stays
    // until the coroutine is gone whatever the worker does meanwhile.
    asio::co_spawn(
        call->strand, [call, request = std::move(request)]() mutable { return std::move(request); },
        asio::bind_cancellation_slot(call->cancel.slot(), [call](std::exception_ptr error, Reply reply) {
          call->finished = true;
          if (error) {
            call->reply.set_exception(error);
          } else {
            call->reply.set_value(std::move(reply));
          }
        }));
    if (while_wanted && context_.wanted) {
      while (done.wait_for(kWantedPoll) != std::future_status::ready) {
        if (context_.wanted->wants(*while_wanted)) continue;
        asio::post(call->strand, [call] {
          if (!call->finished) call->cancel.emit(asio::cancellation_type::terminal);
        });
        return make_unexpected(http::Error{http::ErrorKind::RequestError, "cancelled"});
      }
    }
    return done.get();
  } catch (const std::exception& e) {
    return make_unexpected(http::Error{http::ErrorKind::RequestError, e.what()});
  }
}

bool Worker::wants(SessionGeneration generation) const {
  return !context_.wanted || context_.wanted->wants(generation);
}

bool Worker::pause_while_wanted(SessionGeneration generation, std::chrono::milliseconds pause) const {
  if (!context_.wanted) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  return context_.wanted->wait_while_wanted(generation, pause);
}

telvo_protocol::expected<http::BodyMaker, std::string> checked_maker(http::BodyMaker make_body) {
  auto first = make_body();
  if (!first) return telvo_protocol::make_unexpected(std::move(first.error()));
  // Shared, so that copies of the maker hand the first body out once between them.
  auto unsent = std::make_shared<std::optional<std::string>>(std::move(*first));
  return http::BodyMaker(
      [unsent, make_body = std::move(make_body)]() -> telvo_protocol::expected<std::string, std::string> {
        if (!*unsent) return make_body();
        std::string body = std::move(**unsent);
        unsent->reset();
        return body;
      });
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
