#include "common/threads.h"

#include <pthread.h>

#include <cstring>
#include <system_error>

namespace ku {

void nameThisThread(const char* name) {
  char shortName[16];
  std::strncpy(shortName, name, sizeof shortName - 1);
  shortName[sizeof shortName - 1] = '\0';
  pthread_setname_np(pthread_self(), shortName);
}

bool startThread(std::thread& thread, const char* name, std::function<void()> body, std::string& error) {
  try {
    thread = std::thread([name, body = std::move(body)] {
      nameThisThread(name);
      body();
    });
    return true;
  } catch (const std::system_error& failure) {
    error = std::string("cannot start a thread: ") + failure.what();
    return false;
  }
}

} // namespace ku
