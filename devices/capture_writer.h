#pragma once
// The capture tee: copies every rendered chunk of the final mix into a 32-bit float WAV file while
// the engine plays. The audio thread only copies into an 8 MiB sample ring; a writer thread of its
// own moves the audio from the ring to the disk, so the audio thread never touches a file.
//
// The audio thread is the ring's producer (write), the writer thread its consumer (SampleRing
// says who publishes what). The writer polls the ring every 5 ms; the mutex and condition variable
// only let stop wake it early. The audio thread never touches either.
// A full ring drops whole blocks: the file lacks them, with no silence in their place.
// Each write is a step of the tee's StopHandshake: stop leaves the running state and waits for a
// write in progress before it joins the writer, so no block enters the ring after the writer has
// drained it.
//
// The file outlives stop: a device reopen stops the tee and starts it again, and a start with the
// same path, rate and channel count goes on writing the same file (another format keeps the
// finished file under a numbered name, see TeeFile). finish() closes the file for good.
// A failed disk write ends the recording: the file keeps what reached it, with a header that
// counts exactly that, and takeFailure() hands the reason to the engine once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sample_ring.h"
#include "common/stop_handshake.h"
#include "devices/tee_file.h"

namespace ku {

class CaptureWriter {
public:
  static constexpr uint64_t kRingBytes = 8388608;
  static constexpr uint64_t kStepBytes = 262144;      // the most the writer moves at once
  static constexpr uint64_t kPatchEveryBytes = 1048576;  // header refreshed at least this often

  CaptureWriter() = default;
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Control thread; not concurrent with stop. Already running: true, the first file goes on.
  // After a stop, the same path, rate and channels continue the file stopped last.
  // False with the WAV writer's text when the file cannot be opened.
  bool start(const std::string& path, int32_t sampleRate, int32_t channels, std::string& error);
  // Control thread. Returns once everything queued is in the file and its header counts it; the
  // file stays open for a start that continues it.
  void stop();
  // Control thread. stop, then the file is finalised and closed.
  void finish();
  // Background thread; never blocks for long. True once per failed recording, with the reason.
  bool takeFailure(std::string& text);
  // Audio thread; never locks, allocates or waits. Appends interleaved frames of the started
  // channel count.
  void write(const float* data, int64_t frames);
  // Any thread.
  bool isRunning() const { return gate.state() == StopHandshake::kRunning; }

private:
  void threadMain();

  TeeFile file;
  std::vector<float> storage;  // the ring's, allocated at the first start
  SampleRing ring;
  StopHandshake gate;  // idle or running
  uint64_t frameBytes = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> failurePending{false};
  std::mutex failureMutex;
  std::string failureText;  // under failureMutex
};

} // namespace ku
