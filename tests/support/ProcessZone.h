// The process's time zone (the TZ variable) set for a scope and restored, as
// it was or unset, when the scope ends.
#pragma once

#include <string>

namespace lxtest {

class TZone {
 public:
  explicit TZone(const std::string& tz);
  ~TZone();
  TZone(const TZone&) = delete;
  TZone& operator=(const TZone&) = delete;

 private:
  std::string FOld;
  bool FHad = false;
};

}  // namespace lxtest
