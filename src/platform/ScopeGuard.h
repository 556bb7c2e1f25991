// Clean-up that runs when a scope ends, on the normal path and when an
// exception leaves it: the finally part of a try ... finally.
//
//   c->LockProtocol();
//   auto unlock = OnScopeExit([&] { c->UnlockProtocol(); });
//   ... // may throw
//
// The clean-up must not throw (it may run while an exception unwinds).
#pragma once

#include <type_traits>
#include <utility>

template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F action) noexcept(std::is_nothrow_move_constructible_v<F>) : FAction(std::move(action)) {}
  TScopeExit(TScopeExit&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : FAction(std::move(other.FAction)), FActive(other.FActive) {
    other.FActive = false;
  }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;
  TScopeExit& operator=(TScopeExit&&) = delete;
  ~TScopeExit() {
    if (FActive) FAction();
  }
  // The clean-up will not run (the work it would undo is kept).
  void Dismiss() noexcept { FActive = false; }

 private:
  F FAction;
  bool FActive = true;
};

template <class F>
[[nodiscard]] TScopeExit<std::decay_t<F>> OnScopeExit(F&& action) {
  return TScopeExit<std::decay_t<F>>(std::forward<F>(action));
}
