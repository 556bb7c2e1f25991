/*
 * Swaps the TZ variable, calling tzset after each change so the C library's local-time conversions
 * follow it.
 */
#include "support/ProcessZone.h"

#include <cstdlib>
#include <ctime>

namespace lxtest {

TZone::TZone(const std::string& tz) {
  const char* old = getenv("TZ");
  FHad = old != nullptr;
  if (old) FOld = old;
  setenv("TZ", tz.c_str(), 1);
  tzset();
}

TZone::~TZone() {
  if (FHad)
    setenv("TZ", FOld.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace lxtest
