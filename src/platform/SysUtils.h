// Base objects, exceptions and text formatting of our platform layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

// Class identity along the ancestor chain, used where a class test must go by
// class name (IsClassByName) rather than by the language's own type test.
struct TClassInfo {
  const char* Name;
  const TClassInfo* Parent;
};

class TObject {
 public:
  virtual ~TObject() = default;
  static const TClassInfo* StaticClassInfo();
  virtual const TClassInfo* ClassInfo() const { return StaticClassInfo(); }
  std::string ClassName() const { return ClassInfo()->Name; }
  // True when this object's class or one of its ancestors is named Name.
  bool InheritsFromName(std::string_view name) const;
};

// Gives a TObject descendant its class name and parent for ClassName and
// IsClassByName. Write it under "public:" in the class body: it changes no
// access of its own.
#define LX_CLASS(Name, Parent)                                                  \
  static const ::TClassInfo* StaticClassInfo() {                                \
    static const ::TClassInfo info{#Name, Parent::StaticClassInfo()};           \
    return &info;                                                               \
  }                                                                             \
  const ::TClassInfo* ClassInfo() const override { return StaticClassInfo(); }

// obj as a Base: a test of its exact class first, which costs no walk of
// the class tree when obj is of the class the caller made it (a value
// object of the record store), else the cast that also finds a subclass.
template <class Exact, class Base = Exact, class From>
Base* ExactOrDerivedCast(From* obj) {
  if (obj == nullptr) return nullptr;
  if (typeid(*obj) == typeid(Exact)) return static_cast<Exact*>(obj);
  return dynamic_cast<Base*>(obj);
}

namespace lx_detail {
template <class T>
auto FormatArg(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.c_str();
  else if constexpr (std::is_same_v<T, std::string_view>)
    static_assert(!std::is_same_v<T, std::string_view>, "pass std::string");
  else
    return v;
}
}  // namespace lx_detail

// printf-style formatting that accepts std::string for %s. Used only for
// message texts with %s, %d, %u, %x and %X; never for floating-point text.
template <class... Args>
std::string Format(const char* fmt, const Args&... args) {
  int n = std::snprintf(nullptr, 0, fmt, lx_detail::FormatArg(args)...);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  std::snprintf(s.data(), s.size() + 1, fmt, lx_detail::FormatArg(args)...);
  return s;
}
inline std::string Format(const char* fmt) { return fmt; }

// The base exception class: holds the message.
class Exception : public std::exception, public TObject {
 public:
  LX_CLASS(Exception, TObject)
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& GetMessage() const { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }

 private:
  std::string FMessage;
};

#define LX_DECLARE_EXCEPTION(Name, Parent)     \
  class Name : public Parent {                 \
   public:                                     \
    LX_CLASS(Name, Parent)                     \
    using Parent::Parent;                      \
  };

// Text-to-number and text-to-date failures, failed assignments.
LX_DECLARE_EXCEPTION(EConvertError, Exception)
// Index and duplicate errors of lists.
LX_DECLARE_EXCEPTION(EListError, Exception)
// Failed internal consistency checks ("%s (%s, line %d)").
LX_DECLARE_EXCEPTION(EAssertionFailed, Exception)
// A variant operation on a value of the wrong kind.
LX_DECLARE_EXCEPTION(EVariantError, Exception)

// A failed operating-system call, with the system's error code.
class EOSError : public Exception {
 public:
  LX_CLASS(EOSError, Exception)
  EOSError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), FErrorCode(errorCode) {}
  int32_t GetErrorCode() const { return FErrorCode; }

 private:
  int32_t FErrorCode;
};

// The system's message for an errno value.
std::string SysErrorMessage(int errorCode);
// Raises EOSError for errno value errorCode.
[[noreturn]] void RaiseLastOSError(int errorCode);

// Throws EAssertionFailed with "%s (%s, line %d)": message, unit, line.
[[noreturn]] void AssertFailed(const std::string& message, const char* file, int line);

// Internal consistency check; never compiled out.
#define LX_ASSERT(cond, message)                         \
  do {                                                   \
    if (!(cond)) ::AssertFailed((message), __FILE__, __LINE__); \
  } while (0)
