#pragma once
// Runs one coroutine of the SDK's async code to completion on a private io_context in the
// calling thread, and hands back its result (or rethrows what escaped it).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace testing_support {

template <class T>
T run_awaitable(boost::asio::awaitable<T> op) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(op), boost::asio::use_future);
  context.run();
  return result.get();
}

}  // namespace testing_support
