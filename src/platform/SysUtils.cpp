/*
 * Answers class-name tests by walking the parent-linked class records, and turns failed system
 * calls and failed checks into exceptions. RaiseLastOSError and AssertFailed both build their text
 * with Format and never return.
 */
#include "platform/SysUtils.h"

#include <cstring>

const TClassInfo* TObject::StaticClassInfo() {
  static const TClassInfo info{"TObject", nullptr};
  return &info;
}

bool TObject::InheritsFromName(std::string_view name) const {
  // The virtual ClassInfo starts the walk at the object's actual class; TObject's null Parent ends
  // it.
  for (const TClassInfo* c = ClassInfo(); c; c = c->Parent)
    if (name == c->Name) return true;
  return false;
}

std::string SysErrorMessage(int errorCode) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* text = strerror_r(errorCode, buf, sizeof buf);
  return text ? std::string(text) : std::string();
}

void RaiseLastOSError(int errorCode) {
  throw EOSError(Format("System Error.  Code: %d.\r\n%s", errorCode, SysErrorMessage(errorCode)),
                 errorCode);
}

void AssertFailed(const std::string& message, const char* file, int line) {
  // The unit name: the file name without folder and extension.
  std::string_view unit(file);
  // "src/platform/SyncObjs.cpp" becomes "SyncObjs".
  if (auto slash = unit.find_last_of('/'); slash != std::string_view::npos) unit.remove_prefix(slash + 1);
  if (auto dot = unit.find_last_of('.'); dot != std::string_view::npos) unit = unit.substr(0, dot);
  throw EAssertionFailed(Format("%s (%s, line %d)", message, std::string(unit), line));
}
