/*
 * Takes blocks from the audio thread and writes them to an audio file on a worker thread, so disk
 * delays stay off the audio path. Blocks pass through a ring, and the gate decides whether a block
 * may enter it. Starting opens the file and sets up the ring before the gate opens; stopping shuts
 * the gate first, then waits while the worker empties the ring.
 */
#include "devices/capture_writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/threads.h"

namespace ku {

CaptureWriter::~CaptureWriter() { finish(); }

bool CaptureWriter::start(const std::string& path, int32_t sampleRate, int32_t channels,
                          std::string& error) {
  if (isRunning()) return true;
  if (!file.open(path, sampleRate, channels, error)) return false;
  if (storage.size() != kRingBytes / sizeof(float)) storage.assign(kRingBytes / sizeof(float), 0.0f);
  frameBytes = static_cast<uint64_t>(channels) * sizeof(float);
  ring.attach(storage.data(), static_cast<int64_t>(kRingBytes / frameBytes), channels);
  // Must precede the thread's start: a worker that finds the gate idle and the ring empty exits at
  // once.
  gate.set(StopHandshake::kRunning, std::memory_order_seq_cst);
  if (startThread(thread, "ostrel-tee", [this] { threadMain(); }, error)) return true;
  gate.set(StopHandshake::kIdle, std::memory_order_seq_cst);
  file.close();
  return false;
}

void CaptureWriter::stop() {
  if (gate.stop(StopHandshake::kIdle)) {
    {
      // Taking the mutex, even briefly, keeps the notify from falling between the worker's check
      // of its condition and its sleep.
      std::lock_guard<std::mutex> lock(mutex);
    }
    wake.notify_all();
  }
  if (thread.joinable()) thread.join();
}

void CaptureWriter::finish() {
  stop();
  file.close();
}

bool CaptureWriter::takeFailure(std::string& text) {
  if (!failurePending.exchange(false, std::memory_order_acq_rel)) return false;
  std::lock_guard<std::mutex> lock(failureMutex);
  text = failureText;
  return true;
}

void CaptureWriter::write(const float* data, int64_t frames) {
  if (frames <= 0 || data == nullptr || !gate.enter()) return;
  ring.write(data, frames);  // a block that does not fit is dropped whole
  gate.leave();
}

void CaptureWriter::threadMain() {
  const int64_t step = static_cast<int64_t>(kStepBytes / frameBytes);
  std::vector<float> scratch(static_cast<size_t>(step) * (frameBytes / sizeof(float)));
  uint64_t sincePatch = 0;
  for (;;) {
    // The gate is read before the ring: once it is shut no write can follow, so an empty ring is
    // then final.
    if (!isRunning() && ring.available() == 0) break;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Writes never notify, so the 5 ms timeout is what finds new audio.
      wake.wait_for(lock, std::chrono::milliseconds(5),
                    [this] { return !isRunning() || ring.available() != 0; });
    }
    const int64_t n = ring.read(scratch.data(), step);
    if (n == 0) continue;
    // After a failure the ring is still drained (the audio thread keeps writing into it), but the
    // file takes nothing more: a later success would leave a hole in the middle of the take.
    const bool wasFailed = file.failed();
    // Only the change to failed is reported, not each later block.
    if (!file.write(scratch.data(), n) && !wasFailed && file.failed()) {
      {
        std::lock_guard<std::mutex> lock(failureMutex);
        failureText = "capture file " + file.path() + " could not be written (" +
                      file.failureText() + "); it keeps the audio recorded before";
      }
      failurePending.store(true, std::memory_order_release);
    }
    sincePatch += static_cast<uint64_t>(n) * frameBytes;
    if (sincePatch > kPatchEveryBytes) {
      file.sync();
      sincePatch = 0;
    }
  }
  file.sync();
}

} // namespace ku
