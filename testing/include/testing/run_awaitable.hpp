#pragma once
// Runs one coroutine of the SDK's async code to completion on a private io_context in the
// calling thread, and hands back its result (or rethrows what escaped it). Also: deadlines the
// test fires by hand, for the SDK's time-limit hooks.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace testing_support {

template <class T>
T run_awaitable(boost::asio::awaitable<T> op) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(op), boost::asio::use_future);
  context.run();
  return result.get();
}

// What the SDK's time-limit settings take: an awaitable that completes when the time is up.
using DeadlineHook = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Deadlines that run out when the test says so, in place of the SDK's timers. Every wait the SDK
// starts through hook() is one deadline; fire() ends the oldest one still waiting, or, when none
// is, the next one to start. So a peer's callback can end "the exchange (or attempt) in
// progress" the moment it has seen the request, wherever the client stands.
//
// A deadline nobody fires still ends after `guard`, so a client that waits where it should not
// fails its test (see guard_expired()) rather than hanging it. Copies share one state; every
// member is thread-safe (peers fire from their own threads).
class ManualDeadlines {
 public:
  explicit ManualDeadlines(std::chrono::milliseconds guard = std::chrono::seconds(20))
      : state_(std::make_shared<State>()) {
    state_->guard = guard;
  }

  DeadlineHook hook() const {
    return [state = state_](std::chrono::milliseconds limit) { return wait(state, limit); };
  }

  void fire() const {
    std::lock_guard lock(state_->mutex);
    ++state_->fired;
    for (auto& waiter : state_->waiting) {
      if (waiter.fired) continue;
      waiter.fired = true;
      // The timer belongs to the client's thread; it is looked up again there, since the wait
      // may have ended (and its timer gone) before the cancel runs.
      boost::asio::post(waiter.executor, [state = state_, id = waiter.id] {
        std::lock_guard held(state->mutex);
        for (auto& w : state->waiting) {
          if (w.id == id) w.timer->cancel();
        }
      });
      return;
    }
    ++state_->latched;
  }

  // Deadlines started, fired by the test, and run out on the hang guard.
  std::size_t started() const {
    std::lock_guard lock(state_->mutex);
    return state_->limits.size();
  }
  std::size_t fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
  }
  std::size_t guard_expired() const {
    std::lock_guard lock(state_->mutex);
    return state_->guard_expired;
  }
  // The time limit each deadline was started with, in order.
  std::vector<std::chrono::milliseconds> limits() const {
    std::lock_guard lock(state_->mutex);
    return state_->limits;
  }

 private:
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer* timer;
    bool fired = false;
  };
  struct State {
    std::mutex mutex;
    std::chrono::milliseconds guard{};
    std::list<Waiter> waiting;
    std::vector<std::chrono::milliseconds> limits;
    std::uint64_t next_id = 1;
    std::size_t fired = 0;
    std::size_t latched = 0;  // fired while nothing was waiting
    std::size_t guard_expired = 0;
  };

  // Leaves the list however the wait ends, its caller abandoning it included.
  struct Registration {
    std::shared_ptr<State> state;
    std::uint64_t id;
    ~Registration() {
      std::lock_guard lock(state->mutex);
      state->waiting.remove_if([this](const Waiter& w) { return w.id == id; });
    }
  };

  static boost::asio::awaitable<void> wait(std::shared_ptr<State> state,
                                           std::chrono::milliseconds limit) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, state->guard);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state->mutex);
      state->limits.push_back(limit);
      if (state->latched > 0) {
        --state->latched;
      } else {
        id = state->next_id++;
        state->waiting.push_back(Waiter{id, executor, &timer});
      }
    }
    if (id == 0) co_return;
    Registration registration{state, id};
    const auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) {
      std::lock_guard lock(state->mutex);
      ++state->guard_expired;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace testing_support
