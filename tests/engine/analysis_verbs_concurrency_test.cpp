// A scan under way when the server starts draining (shuttingDown set from another thread) stops
// with "cancelled" and leaves nothing in the result caches.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "support/test_support.h"

namespace ku {
namespace {

// How far this process has read into its open descriptor of `path`; -1 while it has none.
int64_t readPosition(const std::string& path) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int64_t position = -1;
  while (dirent* d = ::readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + d->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + d->d_name);
    std::string key;
    int64_t value = 0;
    while (info >> key >> value) {
      if (key == "pos:") position = std::max(position, value);
    }
  }
  ::closedir(fds);
  return position;
}

class AnalysisCancel : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    // Three minutes of stereo float: long enough that no scan of it ends before the flag is set.
    char resolved[PATH_MAX];
    const std::string path = dir->file("long.wav");
    test::writeFloatWav(path, 48000, 2, test::sine(48000, 2, 180.0, 440.0, 0.5));
    longFile = new std::string(::realpath(path.c_str(), resolved));
  }
  static void TearDownTestSuite() {
    delete longFile;
    delete dir;
  }

  // Runs the scan and, from another thread, sets shuttingDown once the scan is reading the file.
  static void expectCancelled(const std::function<bool(Engine&, EngineError&)>& scan) {
    auto engine = std::make_unique<Engine>();
    std::atomic<int64_t> positionSeen{-1};
    std::thread drain([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int64_t position = -1;
      while ((position = readPosition(*longFile)) <= 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      positionSeen.store(position);
      engine->beginShutdown();
    });
    EngineError error;
    bool finished = scan(*engine, error);
    drain.join();
    if (finished && positionSeen.load() <= 0) {
      // On a loaded machine the scan can end before the other thread ever sees it reading. The
      // flag must still stop a scan: run it again on an engine that is already stopping.
      engine = std::make_unique<Engine>();
      engine->beginShutdown();
      finished = scan(*engine, error);
    }
    EXPECT_FALSE(finished);
    EXPECT_EQ(error.code, "cancelled");
    EXPECT_EQ(error.message, "the engine is stopping; the scan was not finished");
    EXPECT_TRUE(engine->analysis().results().waveformCache.empty());
    EXPECT_TRUE(engine->analysis().results().onsetCache.empty());
    EXPECT_TRUE(engine->analysis().results().silenceCache.empty());
    EXPECT_TRUE(engine->analysis().results().loudnessCache.empty());
  }

  static test::TempDir* dir;
  static std::string* longFile;
};

test::TempDir* AnalysisCancel::dir = nullptr;
std::string* AnalysisCancel::longFile = nullptr;

TEST_F(AnalysisCancel, EveryScanStopsWhenTheEngineIsShuttingDown) {
  expectCancelled([](Engine& e, EngineError& error) {
    WaveformDTO out;
    return e.analysis().waveform(*longFile, 512, {}, out, error);
  });
  expectCancelled([](Engine& e, EngineError& error) {
    OnsetDTO out;
    return e.analysis().onsets(*longFile, 1.0, 0, {}, out, error);
  });
  expectCancelled([](Engine& e, EngineError& error) {
    SilenceDTO out;
    return e.analysis().silence(*longFile, -60.0, out, error);
  });
  expectCancelled([](Engine& e, EngineError& error) {
    LoudnessDTO out;
    return e.analysis().loudness(*longFile, out, error);
  });
}

} // namespace
} // namespace ku
