#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "media/external_decoder.h"
#include "support/format_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

// Sources opened on different threads start their decoders at the same time. A decoder must never
// inherit another source's pipe: a source that is held without being read keeps its decoder alive,
// and if that decoder held a second source's write end, the second source would never see the end
// of its stream.
TEST(FfmpegPipeSourceConcurrency, DecodersStartedInParallelNeverHoldEachOthersPipes) {
  test::TempDir dir;
  const std::string shortFile = dir.file("short.webm");
  const std::string longFile = dir.file("long.webm");
  ASSERT_TRUE(test::formats::ffmpeg("-f lavfi -i sine=d=0.1:r=48000 -c:a libvorbis " + shortFile));
  ASSERT_TRUE(test::runShell("cp " + shortFile + " " + longFile) == 0);
  // A stand-in decoder that starts in a millisecond, so that many starts overlap: endless output
  // for the long file (it blocks once its pipe is full), 1024 mono frames for the short one.
  const std::string decoder = dir.file("decoder");
  test::formats::writeScript(decoder,
                             "case \"$*\" in *long*) exec cat /dev/zero;; *) exec head -c 4096 /dev/zero;; esac");
  test::formats::EnvOverride useIt("OSTREL_FFMPEG", decoder);
  constexpr int kRounds = 100;

  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool releasedByWatchdog = false;
  std::thread holder([&] {
    std::vector<std::unique_ptr<Source>> held;
    for (int i = 0; i < kRounds; ++i) {
      std::string openError;
      if (auto source = openMatroskaSource(longFile, openError, nullptr)) held.push_back(std::move(source));
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  // Only a blocked reader is ever released this way; the test then fails instead of hanging.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; })) {
      releasedByWatchdog = true;
      release = true;
      changed.notify_all();
    }
  });

  for (int i = 0; i < kRounds; ++i) {
    std::string openError;
    auto source = openMatroskaSource(shortFile, openError, nullptr);
    if (source == nullptr) {
      ADD_FAILURE() << openError;
      break;
    }
    EXPECT_EQ(test::formats::readAll(*source).size(), 1024u);
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  holder.join();
  watchdog.join();
  EXPECT_FALSE(releasedByWatchdog) << "a reader waited on a pipe that another source's decoder held open";
}

} // namespace
} // namespace ku
