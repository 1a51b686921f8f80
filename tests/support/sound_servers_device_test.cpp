// The private sound servers of the device tests must not pile up on a machine that runs the tests
// again and again: a test that is killed, or a server that crashed, must not stop later runs from
// starting servers of their own.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/device_test_support.h"
#include "support/test_support.h"

namespace ku {
namespace {

bool processAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// JACK keeps a machine's servers in a table of eight rows and a killed server keeps its row: more
// than eight crashes under different names used to leave no room for a server with a new name.
TEST(JackServers, KilledServersLeaveNoRowThatStopsTheNextServer) {
  const std::string prefix = "ostrel-rows-" + std::to_string(getpid()) + "-";
  for (int i = 0; i < 9; ++i) {
    std::string why;
    ASSERT_TRUE(test::startJackServer(prefix + std::to_string(i), why)) << "server " << i << ": " << why;
    test::killJackServer(prefix + std::to_string(i));
  }
  std::string why;
  EXPECT_TRUE(test::startJackServer(prefix + "last", why)) << why;
  test::stopJackServer(prefix + "last");
}

// A server outlives neither the test that started it nor CTest: one left running by a killed test
// would hold its row for good.
TEST(JackServers, AServerStopsWhenItsOwnerEnds) {
  test::TempDir dir;
  const std::string name = "ostrel-owner-" + std::to_string(getpid());
  const std::string owner = test::runCapture("sleep 60 >/dev/null 2>&1 & echo $!");
  const pid_t ownerPid = static_cast<pid_t>(std::stol(owner));
  const std::string script = std::string(OSTREL_SOURCE_DIR) + "/tests/support/sound_servers.sh";
  const std::string status = test::runCapture("OSTREL_SERVER_OWNER=" + owner.substr(0, owner.size() - 1) +
                                              " bash '" + script + "' start-jack '" + dir.path() + "' " + name);
  ASSERT_EQ(status, "ready\n");
  std::ifstream pidFile(dir.file("jack-" + name + ".pid"));
  pid_t server = 0;
  ASSERT_TRUE(pidFile >> server);
  ASSERT_TRUE(processAlive(server));

  ::kill(ownerPid, SIGKILL);
  EXPECT_TRUE(test::waitUntil([&] { return !processAlive(server); }, 10000)) << "the server outlived its owner";
  test::runCapture("bash '" + script + "' stop-jack '" + dir.path() + "' " + name);
}

} // namespace
} // namespace ku
