#include "devices/capture_writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/threads.h"

namespace ku {

CaptureWriter::~CaptureWriter() { finish(); }

bool CaptureWriter::start(const std::string& path, int32_t sampleRate, int32_t channels,
                          std::string& error) {
  if (running.load(std::memory_order_acquire)) return true;
  if (!file.open(path, sampleRate, channels, error)) return false;
  if (ring.size() == kRingBytes) {
    std::fill(ring.begin(), ring.end(), static_cast<unsigned char>(0));
  } else {
    ring.assign(kRingBytes, 0);
  }
  frameBytes = static_cast<uint64_t>(channels) * sizeof(float);
  writePos.store(0, std::memory_order_relaxed);
  readPos.store(0, std::memory_order_relaxed);
  running.store(true, std::memory_order_seq_cst);
  if (startThread(thread, "ostrel-tee", [this] { threadMain(); }, error)) return true;
  running.store(false, std::memory_order_seq_cst);
  file.close();
  return false;
}

void CaptureWriter::stop() {
  if (running.exchange(false, std::memory_order_seq_cst)) {
    waitWhileHeld(writing);
    {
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
  if (frames <= 0 || data == nullptr) return;
  writing.store(true, std::memory_order_seq_cst);
  if (running.load(std::memory_order_seq_cst) &&
      static_cast<uint64_t>(frames) <= kRingBytes / frameBytes) {
    const uint64_t bytes = static_cast<uint64_t>(frames) * frameBytes;
    const uint64_t w = writePos.load(std::memory_order_relaxed);
    const uint64_t queued = w - readPos.load(std::memory_order_acquire);
    if (kRingBytes - queued >= bytes) {
      const uint64_t at = w % kRingBytes;
      const uint64_t head = std::min(bytes, kRingBytes - at);
      const auto* src = reinterpret_cast<const unsigned char*>(data);
      std::memcpy(ring.data() + at, src, head);
      if (head < bytes) std::memcpy(ring.data(), src + head, bytes - head);
      writePos.store(w + bytes, std::memory_order_release);
    }
  }
  writing.store(false, std::memory_order_release);
}

void CaptureWriter::threadMain() {
  std::vector<unsigned char> scratch(kStepBytes);
  const uint64_t step = kStepBytes / frameBytes * frameBytes;
  uint64_t sincePatch = 0;
  for (;;) {
    const uint64_t available =
        writePos.load(std::memory_order_acquire) - readPos.load(std::memory_order_relaxed);
    if (!running.load(std::memory_order_acquire) && available == 0) break;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_for(lock, std::chrono::milliseconds(5), [this] {
        return !running.load(std::memory_order_acquire) ||
               writePos.load(std::memory_order_acquire) != readPos.load(std::memory_order_relaxed);
      });
    }
    const uint64_t r = readPos.load(std::memory_order_relaxed);
    const uint64_t queued = writePos.load(std::memory_order_acquire) - r;
    if (queued == 0) continue;
    const uint64_t n = std::min(queued, step);
    const uint64_t at = r % kRingBytes;
    const uint64_t head = std::min(n, kRingBytes - at);
    std::memcpy(scratch.data(), ring.data() + at, head);
    if (head < n) std::memcpy(scratch.data() + head, ring.data(), n - head);
    readPos.store(r + n, std::memory_order_release);
    // After a failure the ring is still drained (the audio thread keeps writing into it), but the
    // file takes nothing more: a later success would leave a hole in the middle of the take.
    const bool wasFailed = file.failed();
    if (!file.write(reinterpret_cast<const float*>(scratch.data()),
                    static_cast<int64_t>(n / frameBytes)) &&
        !wasFailed && file.failed()) {
      {
        std::lock_guard<std::mutex> lock(failureMutex);
        failureText = "capture file " + file.path() + " could not be written (" +
                      file.failureText() + "); it keeps the audio recorded before";
      }
      failurePending.store(true, std::memory_order_release);
    }
    sincePatch += n;
    if (sincePatch > kPatchEveryBytes) {
      file.sync();
      sincePatch = 0;
    }
  }
  file.sync();
}

} // namespace ku
