// The test programs' entry: GoogleTest's, with SIGPIPE handled as the engine's own program does. A
// test that writes to a sound server or a socket whose other end has just died must see that write
// fail (EPIPE), not have the whole test program killed. A handler rather than SIG_IGN, as in the
// engine: the programs a test starts get the default back.

#include <gtest/gtest.h>

#include <csignal>

namespace {

void onBrokenPipe(int) {}

} // namespace

int main(int argc, char** argv) {
  struct sigaction brokenPipe {};
  brokenPipe.sa_handler = onBrokenPipe;
  sigemptyset(&brokenPipe.sa_mask);
  brokenPipe.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &brokenPipe, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
