#include "devices/capture_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/realtime_check.h"
#include "support/devices_support.h"
#include "support/test_support.h"

namespace ku {
namespace {

using test::FloatWavFile;
using test::readFloatWavFile;
using test::TempDir;

// Frames whose every sample tells where it came from: frame f of the stream, channel c holds
// f + c / 8 (exact in float while f stays below 2^20).
std::vector<float> numberedFrames(int64_t first, int32_t frames, int32_t channels) {
  std::vector<float> out(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  for (int32_t f = 0; f < frames; ++f) {
    for (int32_t c = 0; c < channels; ++c) {
      out[static_cast<size_t>(f * channels + c)] = static_cast<float>(first + f) + c / 8.0f;
    }
  }
  return out;
}

void expectNumbered(const FloatWavFile& wav, int64_t frames, int32_t channels) {
  ASSERT_EQ(wav.samples.size(), static_cast<size_t>(frames * channels));
  for (int64_t f = 0; f < frames; ++f) {
    for (int32_t c = 0; c < channels; ++c) {
      ASSERT_EQ(wav.samples[static_cast<size_t>(f * channels + c)], static_cast<float>(f) + c / 8.0f)
          << "frame " << f << " channel " << c;
    }
  }
}

TEST(CaptureWriter, StopWritesTheWholeBacklogInFrameOrderAndPatchesTheHeader) {
  TempDir dir;
  CaptureWriter writer;
  std::string error;
  ASSERT_TRUE(writer.start(dir.file("mix.wav"), 48000, 6, error)) << error;
  EXPECT_TRUE(writer.isRunning());
  // 6 channels make 24-byte frames, which 256 KiB steps do not divide: 960000 bytes of backlog
  // must still reach the file frame-aligned.
  constexpr int32_t kBlock = 1000;
  for (int64_t first = 0; first < 40 * kBlock; first += kBlock) {
    const auto block = numberedFrames(first, kBlock, 6);
    writer.write(block.data(), kBlock);
  }
  writer.stop();
  EXPECT_FALSE(writer.isRunning());

  const FloatWavFile wav = readFloatWavFile(dir.file("mix.wav"));
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.sampleRate, 48000);
  EXPECT_EQ(wav.channels, 6);
  EXPECT_EQ(wav.dataSize, 40u * kBlock * 24u);
  EXPECT_EQ(wav.riffSize, 36u + wav.dataSize);
  expectNumbered(wav, 40 * kBlock, 6);
}

TEST(CaptureWriter, WritingStaysRealTimeSafe) {
  TempDir dir;
  CaptureWriter writer;
  std::string error;
  ASSERT_TRUE(writer.start(dir.file("mix.wav"), 48000, 2, error));
  const auto block = numberedFrames(0, 4096, 2);
  test::RealTimeScope realTime;
  for (int i = 0; i < 300; ++i) writer.write(block.data(), 4096);  // fills and overflows the ring
  test::RealTimeReportDTO report = realTime.end();
  EXPECT_TRUE(report.clean()) << report;
  writer.stop();
}

TEST(CaptureWriter, StartWhileRunningKeepsTheFirstFile) {
  TempDir dir;
  CaptureWriter writer;
  std::string error;
  ASSERT_TRUE(writer.start(dir.file("first.wav"), 48000, 2, error));
  EXPECT_TRUE(writer.start(dir.file("second.wav"), 44100, 1, error));
  const auto block = numberedFrames(0, 64, 2);
  writer.write(block.data(), 64);
  writer.stop();
  expectNumbered(readFloatWavFile(dir.file("first.wav")), 64, 2);
  EXPECT_FALSE(readFloatWavFile(dir.file("second.wav")).ok);
}

TEST(CaptureWriter, WritesOutsideARunOrOfNothingChangeNothing) {
  TempDir dir;
  CaptureWriter writer;
  const auto block = numberedFrames(0, 128, 2);
  writer.write(block.data(), 128);  // never started
  writer.stop();

  std::string error;
  ASSERT_TRUE(writer.start(dir.file("a.wav"), 48000, 2, error));
  writer.write(block.data(), 0);
  writer.write(nullptr, 128);
  writer.write(block.data(), 128);
  writer.stop();
  writer.write(block.data(), 128);  // stopped
  expectNumbered(readFloatWavFile(dir.file("a.wav")), 128, 2);

  // A stopped writer starts again on another file, reusing its ring.
  ASSERT_TRUE(writer.start(dir.file("b.wav"), 48000, 2, error));
  writer.write(block.data(), 128);
  writer.stop();
  expectNumbered(readFloatWavFile(dir.file("b.wav")), 128, 2);
}

TEST(CaptureWriter, StartFailsWithTheWriterMessage) {
  TempDir dir;
  CaptureWriter writer;
  std::string error;
  const std::string path = dir.file("missing/mix.wav");
  EXPECT_FALSE(writer.start(path, 48000, 2, error));
  EXPECT_EQ(error, "cannot create " + path);
  EXPECT_FALSE(writer.start(dir.file("mix.wav"), 48000, 0, error));
  EXPECT_EQ(error, "invalid WAV format");
  EXPECT_FALSE(writer.isRunning());
}

TEST(CaptureWriter, TheHeaderFollowsTheDataWhileRunning) {
  TempDir dir;
  CaptureWriter writer;
  std::string error;
  ASSERT_TRUE(writer.start(dir.file("mix.wav"), 48000, 2, error));
  constexpr int32_t kBlock = 4096;
  for (int64_t first = 0; first < 48 * kBlock; first += kBlock) {  // 1.5 MiB
    const auto block = numberedFrames(first, kBlock, 2);
    writer.write(block.data(), kBlock);
  }
  // The writer refreshes the header after every MiB it writes; wait for it without a stop.
  FloatWavFile wav;
  for (int i = 0; i < 1000; ++i) {
    wav = readFloatWavFile(dir.file("mix.wav"));
    if (wav.ok && wav.dataSize != 0xFFFFFFFFu) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(wav.dataSize, 0xFFFFFFFFu);
  EXPECT_GT(wav.dataSize, 1048576u);
  EXPECT_EQ(wav.dataSize % 8u, 0u);
  writer.stop();
}

// Writes frames [first, first + count) of the numbered stream in blocks of 1000.
void writeNumbered(CaptureWriter& writer, int64_t first, int64_t count, int32_t channels) {
  for (int64_t f = first; f < first + count; f += 1000) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(1000, first + count - f));
    const auto block = numberedFrames(f, n, channels);
    writer.write(block.data(), n);
  }
}

// A device reopen stops the tee and starts it again. The same format goes on in the same file; any
// other format, or a start after finish, keeps what was recorded under the first free numbered
// name. Nothing recorded is ever overwritten.
TEST(CaptureWriter, ARestartContinuesTheFileOrKeepsItUnderANumberedName) {
  struct Case {
    const char* name;
    int32_t rate;
    int32_t channels;
    bool finishFirst;
    bool continues;
  };
  const Case cases[] = {
      {"same format", 48000, 2, false, true},
      {"other channel count", 48000, 1, false, false},
      {"other rate", 44100, 2, false, false},
      {"same format after finish", 48000, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A numbered file from an earlier take is left alone: the kept file takes the next number.
    {
      std::FILE* earlier = std::fopen(dir.file("mix.1.wav").c_str(), "wb");
      ASSERT_NE(earlier, nullptr);
      std::fputs("earlier take", earlier);
      std::fclose(earlier);
    }
    CaptureWriter writer;
    std::string error;
    ASSERT_TRUE(writer.start(dir.file("mix.wav"), 48000, 2, error)) << error;
    writeNumbered(writer, 0, 5000, 2);
    if (c.finishFirst) {
      writer.finish();
    } else {
      writer.stop();
    }
    ASSERT_TRUE(writer.start(dir.file("mix.wav"), c.rate, c.channels, error)) << error;
    writeNumbered(writer, c.continues ? 5000 : 0, 3000, c.channels);
    writer.finish();

    const FloatWavFile current = readFloatWavFile(dir.file("mix.wav"));
    ASSERT_TRUE(current.ok);
    EXPECT_EQ(current.sampleRate, c.rate);
    EXPECT_EQ(current.riffSize, 36u + current.dataSize);
    EXPECT_EQ(current.dataSize, current.samples.size() * sizeof(float));
    if (c.continues) {
      expectNumbered(current, 8000, 2);
      EXPECT_FALSE(readFloatWavFile(dir.file("mix.2.wav")).ok);
    } else {
      expectNumbered(current, 3000, c.channels);
      const FloatWavFile kept = readFloatWavFile(dir.file("mix.2.wav"));
      ASSERT_TRUE(kept.ok);
      EXPECT_EQ(kept.dataSize, 5000u * 8u);
      expectNumbered(kept, 5000, 2);
    }
    EXPECT_FALSE(readFloatWavFile(dir.file("mix.1.wav")).ok) << "the earlier take stays as it was";
  }
}

TEST(CaptureWriter, NumberedNamesGoBeforeTheExtension) {
  EXPECT_EQ(numberedPath("/tmp/mix.wav", 1), "/tmp/mix.1.wav");
  EXPECT_EQ(numberedPath("/tmp/mix.test-out-a.wav", 3), "/tmp/mix.test-out-a.3.wav");
  EXPECT_EQ(numberedPath("/tmp/take.1/mix", 2), "/tmp/take.1/mix.2");
  EXPECT_EQ(numberedPath("mix", 2), "mix.2");
}

// A disk that fills up mid-take: the file keeps a valid header over exactly the frames that reached
// it, all of them in order, and the failure is handed over once.
TEST(CaptureWriter, AFullDiskEndsTheTakeWithAnHonestHeaderAndOneReport) {
  test::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  CaptureWriter writer;
  std::string error;
  const std::string path = disk.file("mix.wav");
  ASSERT_TRUE(writer.start(path, 48000, 2, error)) << error;
  std::string reason;
  bool reported = false;
  int64_t written = 0;
  // 8 KiB per block against a 256 KiB disk: the writer thread meets the full disk along the way.
  for (int i = 0; i < 2000 && !reported; ++i) {
    writeNumbered(writer, written, 1000, 2);
    written += 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reported = writer.takeFailure(reason);
  }
  ASSERT_TRUE(reported) << "a full disk must be reported";
  EXPECT_NE(reason.find(path), std::string::npos) << reason;
  EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
  writeNumbered(writer, written, 20000, 2);  // goes nowhere, and is not reported again
  writer.stop();
  EXPECT_FALSE(writer.takeFailure(reason));
  writer.finish();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const FloatWavFile wav = readFloatWavFile(path);
  ASSERT_TRUE(wav.ok);
  EXPECT_GT(wav.dataSize, 0u);
  EXPECT_EQ(static_cast<int64_t>(wav.dataSize) + 44, static_cast<int64_t>(st.st_size));
  EXPECT_EQ(wav.riffSize, 36u + wav.dataSize);
  expectNumbered(wav, static_cast<int64_t>(wav.samples.size() / 2), 2);
}

// Blocks of 4096 stereo frames whose samples carry the block number and the frame within it.
std::vector<float> taggedBlock(int32_t index) {
  std::vector<float> out(4096 * 2);
  for (int32_t f = 0; f < 4096; ++f) {
    out[static_cast<size_t>(2 * f)] = static_cast<float>(index) + f / 8192.0f;
    out[static_cast<size_t>(2 * f + 1)] = -out[static_cast<size_t>(2 * f)];
  }
  return out;
}

// Checks that `samples` is a run of whole tagged blocks in increasing order; returns how many.
int32_t countWholeBlocksInOrder(const std::vector<float>& samples) {
  EXPECT_EQ(samples.size() % (4096 * 2), 0u);
  int32_t blocks = 0;
  float previous = -1.0f;
  for (size_t at = 0; at + 4096 * 2 <= samples.size(); at += 4096 * 2, ++blocks) {
    const float index = samples[at];
    EXPECT_GT(index, previous);
    previous = index;
    for (int32_t f = 0; f < 4096; ++f) {
      const float expected = index + f / 8192.0f;
      if (samples[at + static_cast<size_t>(2 * f)] != expected ||
          samples[at + static_cast<size_t>(2 * f + 1)] != -expected) {
        ADD_FAILURE() << "block " << blocks << " is torn at frame " << f;
        return blocks;
      }
    }
  }
  return blocks;
}

TEST(CaptureWriter, AFullRingDropsWholeBlocksAndNeverWaits) {
  // A pipe that nobody reads yet stalls the writer thread inside its first file writes, so the
  // ring fills up deterministically.
  TempDir dir;
  const std::string path = dir.file("tee.wav");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  CaptureWriter writer;
  std::string error;
  ASSERT_TRUE(writer.start(path, 48000, 2, error)) << error;
  constexpr int32_t kBlocks = 400;  // 12.5 MiB against an 8 MiB ring
  for (int32_t i = 0; i < kBlocks; ++i) {
    const auto block = taggedBlock(i);
    writer.write(block.data(), 4096);
  }

  std::vector<unsigned char> bytes;
  std::thread reader([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    ::close(fd);
  });
  writer.finish();  // drains into the pipe, then closes it: the reader sees the end
  reader.join();

  const FloatWavFile wav = test::parseFloatWav(bytes);
  ASSERT_TRUE(wav.ok);
  const int32_t kept = countWholeBlocksInOrder(wav.samples);
  EXPECT_EQ(wav.samples[0], 0.0f);  // the first blocks always fit
  EXPECT_GE(kept, 256);             // a full ring's worth at least
  EXPECT_LT(kept, kBlocks);
}

} // namespace
} // namespace ku
