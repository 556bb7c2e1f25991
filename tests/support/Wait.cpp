/*
 * Reads thread ids and states from /proc/self/task, so that a test can tell when another thread
 * has gone to sleep in the kernel.
 */
#include "support/Wait.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace lxtest {

pid_t ThisThreadId() { return gettid(); }

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    closedir(dir);
  }
  return ids;
}

bool ThreadIsBlocked(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  // "tid (name) state ...": the name may hold blanks and parentheses.
  const std::string stat = text.str();
  const size_t close = stat.rfind(')');
  // In "12 (a) b) S 1" the last ')' ends the name and the state letter stands two characters on. A
  // thread that has ended gives no text, and so False.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds timeout) {
  return WaitUntil([tid] { return ThreadIsBlocked(tid); }, timeout);
}

}  // namespace lxtest
