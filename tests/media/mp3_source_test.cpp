// The MP3 reader: its index store (one index per file version, at most 64 kept, least recently
// used dropped), seek tables for long files, and exact short forward seeks.

#include <gtest/gtest.h>
#include <utime.h>

#include <cstring>

#include "media/mp3_source.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::TempDir;

std::string makeMp3(const TempDir& dir, const std::string& name, double seconds) {
  const std::string path = dir.file(name);
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=330:r=8000:d=" +
                              std::to_string(seconds) + "' -ac 1 -c:a libmp3lame -b:a 8k '" + path + "'";
  EXPECT_EQ(test::runShell(command), 0);
  return path;
}

std::unique_ptr<Source> openOrFail(const std::string& path) {
  std::string error;
  auto source = openSource(path, error, nullptr);
  EXPECT_NE(source, nullptr) << error;
  return source;
}

const Mp3Index& indexOf(const std::unique_ptr<Source>& source) {
  return *dynamic_cast<Mp3Source&>(*source).index();
}

std::shared_ptr<Mp3Index> fakeIndex(int64_t frames, int* builds) {
  ++*builds;
  auto index = std::make_shared<Mp3Index>();
  index->frames = frames;
  return index;
}

TEST(Mp3IndexStore, OneIndexPerFileVersionAndLeastRecentlyUsedDropped) {
  Mp3IndexStore store;
  int builds = 0;
  const FileStamp v1{100, 1}, v2{100, 2};
  auto first = store.obtain("/a.mp3", v1, [&] { return fakeIndex(10, &builds); });
  auto again = store.obtain("/a.mp3", v1, [&] { return fakeIndex(11, &builds); });
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(first, again);
  // A rewritten file (other stamp) is indexed anew; the holder of the old index keeps it.
  auto rewritten = store.obtain("/a.mp3", v2, [&] { return fakeIndex(12, &builds); });
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(rewritten->frames, 12);
  EXPECT_EQ(first->frames, 10);

  // Fill the store to 64 with /a.mp3 the least recently used, then touch it and add a 65th path:
  // the oldest other path is dropped instead.
  for (int i = 1; i < 64; ++i) store.obtain("/p" + std::to_string(i), v1, [&] { return fakeIndex(i, &builds); });
  EXPECT_EQ(builds, 65);
  store.obtain("/a.mp3", v2, [&] { return fakeIndex(0, &builds); });
  EXPECT_EQ(builds, 65);
  store.obtain("/p64", v1, [&] { return fakeIndex(64, &builds); });
  store.obtain("/a.mp3", v2, [&] { return fakeIndex(0, &builds); });
  EXPECT_EQ(builds, 66);
  store.obtain("/p1", v1, [&] { return fakeIndex(1, &builds); });
  EXPECT_EQ(builds, 67) << "the least recently used path was not dropped";
}

TEST(Mp3IndexStore, FailedBuildLetsTheNextOpenerBuild) {
  Mp3IndexStore store;
  int builds = 0;
  EXPECT_THROW(store.obtain("/x.mp3", {1, 1}, []() -> std::shared_ptr<Mp3Index> { throw std::bad_alloc(); }),
               std::bad_alloc);
  auto index = store.obtain("/x.mp3", {1, 1}, [&] { return fakeIndex(5, &builds); });
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(index->frames, 5);
}

TEST(Mp3SeekTable, ThinningKeepsAtMostOnePointPerSecondAndTheCap) {
  std::vector<off_t> offsets(1000000);
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<off_t>(i * 100);
  struct Case {
    size_t fill;
    off_t step;
    int64_t framesPerSecond;
    size_t maxPoints;
    size_t points;
    off_t newStep;
  } cases[] = {
      {1000, 1, 39, 65536, 26, 39},         // every 39th MPEG frame
      {100, 64, 39, 65536, 100, 64},        // already coarser than a second
      {1000000, 1, 10, 65536, 62500, 16},   // the cap wins over one per second
      {65536, 32, 39, 65536, 32768, 64},
      {0, 1, 39, 65536, 0, 0},
  };
  for (const Case& c : cases) {
    off_t step = -1;
    const auto points = thinFrameIndex(offsets.data(), c.fill, c.step, c.framesPerSecond, c.maxPoints, step);
    EXPECT_EQ(points.size(), c.points) << c.fill << "/" << c.step;
    EXPECT_EQ(step, c.newStep) << c.fill << "/" << c.step;
    if (points.size() > 1) {
      EXPECT_EQ(points[1], offsets[static_cast<size_t>(step / c.step)]);
    }
  }
}

TEST(Mp3Source, SeekTableOnlyFromTenMinutes) {
  TempDir dir;
  auto shorter = openOrFail(makeMp3(dir, "short.mp3", 599.5));
  auto longer = openOrFail(makeMp3(dir, "long.mp3", 600));
  ASSERT_NE(shorter, nullptr);
  ASSERT_NE(longer, nullptr);
  EXPECT_EQ(shorter->info().frames, 4796000);
  EXPECT_TRUE(indexOf(shorter).points.empty());
  EXPECT_EQ(longer->info().frames, 4800000);
  const Mp3Index& index = indexOf(longer);
  // 8 kHz MPEG-2.5 frames hold 576 samples: 14 frames make the first step of a second or more.
  EXPECT_GE(index.points.size(), 590u);
  EXPECT_LE(index.points.size(), 600u);
  EXPECT_GE(index.pointStep * 576, 8000);

  // Without a table every forward jump decodes its way there, however far: bit-exact.
  // (The straight read comes from a reader that did not build the index: building rewinds the
  // decoder, which changes its output by float rounding.)
  auto straight = openOrFail(dir.file("short.mp3"));
  ASSERT_NE(straight, nullptr);
  std::vector<float> all(4796000);
  ASSERT_EQ(straight->readFrames(all.data(), 4796000), 4796000);
  auto jumper = openOrFail(dir.file("short.mp3"));
  ASSERT_NE(jumper, nullptr);
  std::vector<float> block(1000);
  ASSERT_TRUE(jumper->seekToFrame(500 * 8000));
  ASSERT_EQ(jumper->readFrames(block.data(), 1000), 1000);
  EXPECT_EQ(test::maxAbsDiff(block.data(), all.data() + 500 * 8000, 1000), 0.0f);
}

TEST(Mp3Source, SeeksLandExactlyWhereAStraightReadIs) {
  TempDir dir;
  const std::string path = makeMp3(dir, "long.mp3", 620);
  auto builder = openOrFail(path);  // indexes the file
  ASSERT_NE(builder, nullptr);
  // The straight read comes from a reader that has never seeked.
  auto source = openOrFail(path);
  ASSERT_NE(source, nullptr);
  ASSERT_FALSE(indexOf(source).points.empty());
  const int64_t frames = source->info().frames;
  ASSERT_EQ(frames, 620 * 8000);
  std::vector<float> all(static_cast<size_t>(frames));
  ASSERT_EQ(source->readFrames(all.data(), frames), frames);

  std::vector<float> block(2000);
  auto readAt = [&](Source& reader, int64_t target) {
    EXPECT_TRUE(reader.seekToFrame(target)) << target;
    EXPECT_EQ(reader.readFrames(block.data(), 2000), 2000) << target;
    return test::maxAbsDiff(block.data(), all.data() + target, 2000);
  };
  // A fresh reader jumping forward by up to 30 s decodes its way there: bit-exact with the
  // straight read. The decoder library's own seek (backwards, or far ahead through the seek
  // table) restarts decoding and agrees only to float rounding.
  auto fresh = openOrFail(path);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(readAt(*fresh, 30 * 8000), 0.0f);
  EXPECT_EQ(readAt(*fresh, 30 * 8000 + 2000 + 30 * 8000), 0.0f);
  EXPECT_GT(readAt(*fresh, 300 * 8000 + 17), 0.0f) << "a long jump should go through the library";
  EXPECT_LE(readAt(*fresh, 300 * 8000 + 17), 1e-6f);
  EXPECT_LE(readAt(*fresh, 600 * 8000 + 3), 1e-6f);
  EXPECT_LE(readAt(*fresh, 120 * 8000 + 5), 1e-6f);
  EXPECT_LE(readAt(*fresh, 1000), 1e-6f);

  // A negative target is the start; past the end fails.
  ASSERT_TRUE(source->seekToFrame(-5));
  ASSERT_EQ(source->readFrames(block.data(), 2000), 2000);
  EXPECT_LE(test::maxAbsDiff(block.data(), all.data(), 2000), 1e-6f);
  EXPECT_FALSE(source->seekToFrame(frames + 10));
}

TEST(Mp3Source, RewrittenFileGetsANewIndexAndHoldersKeepTheirs) {
  TempDir dir;
  const std::string path = makeMp3(dir, "a.mp3", 3);
  auto first = openOrFail(path);
  auto second = openOrFail(path);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(&indexOf(first), &indexOf(second));

  // Same bytes, another whole-second modification time: a new file version.
  struct utimbuf times{1000000000, 1000000000};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  auto third = openOrFail(path);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(&indexOf(first), &indexOf(third));
  EXPECT_EQ(indexOf(third).stamp.mtime, 1000000000);

  // Push the path out of the process-wide store: the readers that hold its index still work.
  for (int i = 0; i < 70; ++i) {
    mp3Indexes().obtain(dir.file("other" + std::to_string(i)), {1, 1}, [] { return std::make_shared<Mp3Index>(); });
  }
  std::vector<float> block(1000);
  EXPECT_TRUE(third->seekToFrame(12000));
  EXPECT_EQ(third->readFrames(block.data(), 1000), 1000);
  EXPECT_TRUE(first->seekToFrame(100));
  auto fourth = openOrFail(path);
  EXPECT_NE(&indexOf(fourth), &indexOf(third));
}

} // namespace
} // namespace ku
