#pragma once
// A record shared between SDK threads behind its own reader-writer lock. A holder that leaves
// its section by an exception poisons the lock, as a thread that died mid-update would: every
// later user learns it and decides for itself (a writer skips its update, the uplink refuses
// or falls back). No user ever waits on a poisoned record's half-written state unknowingly.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace vmsdk {

template <class T>
class Shared {
 public:
  template <class... Args>
  explicit Shared(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <bool Write>
  class Guard {
   public:
    using Value = std::conditional_t<Write, T, const T>;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
      if constexpr (Write) owner_->mutex_.unlock();
      else owner_->mutex_.unlock_shared();
    }
    Value& operator*() const { return owner_->value_; }
    Value* operator->() const { return &owner_->value_; }

   private:
    friend class Shared;
    explicit Guard(Shared* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Shared* owner_;
    int exceptions_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  // Empty when the lock is poisoned; the lock is then not held.
  std::optional<ReadGuard> read() const {
    auto* self = const_cast<Shared*>(this);
    self->mutex_.lock_shared();
    if (poisoned_.load(std::memory_order_acquire)) {
      self->mutex_.unlock_shared();
      return std::nullopt;
    }
    return ReadGuard(self);
  }
  std::optional<WriteGuard> write() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return WriteGuard(this);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Test hook: makes the record look as if a holder had failed inside it.
  void poison_for_testing() { poisoned_.store(true, std::memory_order_release); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <class T>
using SharedPtr = std::shared_ptr<Shared<T>>;

template <class T, class... Args>
SharedPtr<T> make_shared_record(Args&&... args) {
  return std::make_shared<Shared<T>>(std::forward<Args>(args)...);
}

}  // namespace vmsdk
