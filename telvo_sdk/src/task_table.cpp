// What the work-item table gives an item outside the worker: its name and its failure answer.
#include "task_table.hpp"

namespace vmsdk {

namespace {

// The callback and user_data a row's failure answer goes to, checked against the row: an item
// with a callback must have an answer of its callback's kind, and one without, none.
template <class T>
constexpr FailureAnswer checked_failure() {
  constexpr FailureAnswer failure = kTaskKinds[kItemIndex<T>].failure;
  if constexpr (requires(const T& t) { t.callback; }) {
    using Callback = decltype(T::callback);
    if constexpr (std::is_same_v<Callback, ResultCallbackFn>) {
      static_assert(failure == FailureAnswer::NullText || failure == FailureAnswer::EmptyText,
                    "a result callback's failure is a text");
    } else {
      static_assert(std::is_same_v<Callback, StatusCallbackFn> && failure == FailureAnswer::False,
                    "a status callback's failure is false");
    }
  } else {
    static_assert(failure == FailureAnswer::None, "an item without a callback has nothing to answer");
  }
  return failure;
}

}  // namespace

const char* task_name(const InnerTaskContent& item) noexcept { return kTaskKinds[item.index()].name; }

PendingFailure::PendingFailure(const InnerTaskContent& item) noexcept {
  std::visit(
      [this](const auto& task) {
        using T = std::decay_t<decltype(task)>;
        failure_ = checked_failure<T>();
        if constexpr (requires { task.callback; }) {
          user_data_ = task.user_data;
          if constexpr (std::is_same_v<decltype(T::callback), ResultCallbackFn>) {
            result_ = task.callback;
          } else {
            status_ = task.callback;
          }
        }
      },
      item);
}

void PendingFailure::answer() const noexcept {
  switch (failure_) {
    case FailureAnswer::None:
      break;
    case FailureAnswer::NullText:
      if (result_) result_(user_data_, nullptr, 0);
      break;
    case FailureAnswer::EmptyText:
      if (result_) result_(user_data_, "", 0);
      break;
    case FailureAnswer::False:
      if (status_) status_(user_data_, false);
      break;
  }
}

void answer_with_failure(const InnerTaskContent& item) noexcept { PendingFailure(item).answer(); }

}  // namespace vmsdk
