// The work-item table: each kind's log name, the worker operation that runs it and its failure answer.
#pragma once
//
// A new work item is one alternative of InnerTaskContent and one row here; everything that names
// an item, runs it or answers for it when it cannot run reads the row.
#include "work_items.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace vmsdk {

namespace worker {
class Worker;

// The operations the rows name (account_ops.cpp, connection_ops.cpp, worker.cpp). Each runs its
// item to the end and answers the host itself; one that throws is answered by the worker's loop.
void fetch_error_codes(Worker& worker);
void api_reconnect(Worker& worker, task::Reconnect item);
void api_get_authentication(Worker& worker, task::GetAuthentication item);
void api_login(Worker& worker, task::Login item);
void api_secret_check(Worker& worker, task::CheckSecret item);
void api_connect(Worker& worker, task::Connect item);
void disconnect(Worker& worker, task::Disconnect item);
void api_signup_code_send(Worker& worker, task::SignupCodeSend item);
void api_signup_code_check(Worker& worker, task::SignupCodeCheck item);
void api_signup(Worker& worker, task::Signup item);
void api_reset_password_code_send(Worker& worker, task::ResetPasswordCodeSend item);
void api_reset_password_code_check(Worker& worker, task::ResetPasswordCodeCheck item);
void api_new_password_set(Worker& worker, task::NewPasswordSet item);
void set_device_key(Worker& worker, task::SetDeviceKey item);
// False: the worker is to end.
bool end_work(Worker& worker);
}  // namespace worker

// What the host's callback gets for an item that cannot run (the worker is gone, the queue is
// full, or the operation failed before it answered): what the worker itself gives on failure.
enum class FailureAnswer : std::uint8_t {
  None,       // the item has no callback
  NullText,   // result callback, a null text of length 0
  EmptyText,  // result callback, an empty text of length 0
  False,      // status callback, false
};

namespace task_table_detail {

template <class T, class Variant>
struct AlternativeIndex;
template <class T, class... Items>
struct AlternativeIndex<T, std::variant<Items...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Items>...};
    std::size_t i = 0;
    while (i < sizeof...(Items) && !same[i]) ++i;
    return i;
  }();
};

}  // namespace task_table_detail

// The place of T among the work items; the number of items when T is none of them.
template <class T>
inline constexpr std::size_t kItemIndex = task_table_detail::AlternativeIndex<T, InnerTaskContent>::value;

template <class T>
inline constexpr bool kIsWorkItem = kItemIndex<T> < std::variant_size_v<InnerTaskContent>;

// One row. `run` takes the item (of the row's kind) and returns false when the worker is to end.
struct TaskKind {
  std::size_t item_index;
  const char* name;
  bool (*run)(worker::Worker& worker, InnerTaskContent&& item);
  FailureAnswer failure;
};

namespace task_table_detail {

// Moves the payload into the operation as the operation takes it: the item, or nothing.
template <class T, auto Operation>
bool run_item(worker::Worker& worker, InnerTaskContent&& item) {
  T& task = std::get<T>(item);
  if constexpr (requires { Operation(worker, std::move(task)); }) {
    if constexpr (std::is_void_v<decltype(Operation(worker, std::move(task)))>) {
      Operation(worker, std::move(task));
      return true;
    } else {
      return Operation(worker, std::move(task));
    }
  } else if constexpr (std::is_void_v<decltype(Operation(worker))>) {
    Operation(worker);
    return true;
  } else {
    return Operation(worker);
  }
}

template <class T, auto Operation>
constexpr TaskKind row(const char* name, FailureAnswer failure) {
  return TaskKind{kItemIndex<T>, name, &run_item<T, Operation>, failure};
}

}  // namespace task_table_detail

// In the order of InnerTaskContent's alternatives, so an item's row is kTaskKinds[item.index()].
inline constexpr std::array<TaskKind, std::variant_size_v<InnerTaskContent>> kTaskKinds = [] {
  using task_table_detail::row;
  using F = FailureAnswer;
  namespace w = worker;
  // clang-format off
  return std::array{
      //   item                          operation                          name                      failure answer
      row<task::FetchErrorCodes,        w::fetch_error_codes>            ("FetchErrorCodes",        F::None),
      row<task::Reconnect,              w::api_reconnect>                ("Reconnect",              F::None),
      row<task::GetAuthentication,      w::api_get_authentication>       ("GetAuthentication",      F::NullText),
      row<task::Login,                  w::api_login>                    ("Login",                  F::EmptyText),
      row<task::CheckSecret,            w::api_secret_check>             ("CheckSecret",            F::EmptyText),
      row<task::Connect,                w::api_connect>                  ("Connect",                F::EmptyText),
      row<task::Disconnect,             w::disconnect>                   ("Disconnect",             F::False),
      row<task::SignupCodeSend,         w::api_signup_code_send>         ("SignupCodeSend",         F::False),
      row<task::SignupCodeCheck,        w::api_signup_code_check>        ("SignupCodeCheck",        F::False),
      row<task::Signup,                 w::api_signup>                   ("Signup",                 F::False),
      row<task::ResetPasswordCodeSend,  w::api_reset_password_code_send> ("ResetPasswordCodeSend",  F::False),
      row<task::ResetPasswordCodeCheck, w::api_reset_password_code_check>("ResetPasswordCodeCheck", F::False),
      row<task::NewPasswordSet,         w::api_new_password_set>         ("NewPasswordSet",         F::False),
      row<task::SetDeviceKey,           w::set_device_key>               ("SetDeviceKey",           F::None),
      row<task::Destroy,                w::end_work>                     ("Destroy",                F::None),
  };
  // clang-format on
}();

static_assert(
    [] {
      for (std::size_t i = 0; i < kTaskKinds.size(); ++i) {
        if (kTaskKinds[i].item_index != i) return false;
      }
      return true;
    }(),
    "the rows follow the order of InnerTaskContent's alternatives");

// An item's failure answer without its payload (passwords, keys), so that it can be kept while
// the item runs and still be given should the run fail.
class PendingFailure {
 public:
  explicit PendingFailure(const InnerTaskContent& item) noexcept;
  // Runs the callback on the calling thread, which must be an SDK thread; a null callback is
  // left alone.
  void answer() const noexcept;

 private:
  FailureAnswer failure_ = FailureAnswer::None;
  void* user_data_ = nullptr;
  ResultCallbackFn result_ = nullptr;
  StatusCallbackFn status_ = nullptr;
};

}  // namespace vmsdk
