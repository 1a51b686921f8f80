// What big request lines cost the real program, read from its own /proc figures: a line of the
// longest size the server takes, holding two million values, refused before any tree is built,
// from several clients at once. Not a concurrency suite: a thread sanitizer's shadow memory would
// swamp the figure.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/socket_engine_test.h"

namespace ku {
namespace {

using namespace std::chrono_literals;

// The process's peak resident size in bytes.
double peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  }
  return -1;
}

class RequestLineCost : public test::SocketEngineTest {
protected:
  void SetUp() override { startEngine({"--backend", "silent"}); }
};

TEST_F(RequestLineCost, FourMebibyteLinesOfTwoMillionValuesCostAFewTimesTheirSize) {
  constexpr size_t kLineBytes = 4 * 1024 * 1024 - 1;
  std::string line = R"({"id":5,"verb":"clock","pad":[0)";
  while (line.size() + 4 <= kLineBytes) line += ",0";
  line += std::string(kLineBytes - 2 - line.size(), ' ') + "]}\n";
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<test::LineClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect());
  const double before = peakResidentBytes(engine->pid());
  ASSERT_GT(before, 0);
  for (auto& client : clients) client->sendRaw(line);
  for (auto& client : clients) {
    EXPECT_EQ(client->readLine(60s),
              R"({"id":5,"ok":false,"error":{"code":"limit","message":"request holds more than 4096 values and keys"}})");
  }
  // Each connection holds its line while it arrives; a tree of two million values would take
  // about 170 MB each. The bound leaves room for a sanitizer's allocator.
  const double grown = peakResidentBytes(engine->pid()) - before;
  EXPECT_LT(grown, 6.0 * kClients * kLineBytes) << grown / 1e6 << " MB";
  shutdownEngine(*clients.front());
}

} // namespace
} // namespace ku
