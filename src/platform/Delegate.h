// Delegates: an object and a function called with it, the form in which
// every layer keeps a method of another object (events, callbacks).
#pragma once

// A delegate returning R for the arguments Args: Code is called with Data
// and the arguments. Empty by default; two delegates are equal when both
// parts are (so that a handler can be found again to unregister it).
template <class R, class... Args>
struct TDelegate {
  using TCode = R (*)(void* data, Args... args);
  void* Data = nullptr;
  TCode Code = nullptr;

  // The delegate of a member function of object: Of<TFoo, &TFoo::Run>(foo).
  template <class T, R (T::*Method)(Args...)>
  static TDelegate Of(T* object) {
    return TDelegate{object, [](void* data, Args... args) -> R { return (static_cast<T*>(data)->*Method)(args...); }};
  }
  explicit operator bool() const { return Code != nullptr; }
  R operator()(Args... args) const { return Code(Data, args...); }
  friend bool operator==(const TDelegate&, const TDelegate&) = default;
};
