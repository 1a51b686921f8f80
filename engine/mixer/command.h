#pragma once
// The fixed-size records that cross the audio-thread boundary, and the lock-free structures that
// carry them.
//
// Ownership of the lock-free structures:
//  - SpscQueue: the producer owns `head` (writes it with release order after copying the record
//    in), the consumer owns `tail` (writes it with release order after copying the record out).
//    Each reads the other's index with acquire order. The two indices live on separate cache lines.
//  - SnapshotCell: one writer (the audio thread) makes `sequence` odd, copies the value, and makes
//    it even again with release order; readers on any thread retry until they see the same even
//    number before and after their copy.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#include "engine/mixer/curve.h"
#include "engine/mixer/voice_plan.h"

namespace ku {

struct CacheEntry;

enum CommandType : int32_t {
  kCmdNone = 0,  // a record not given a kind yet; the mixer ignores it
  kCmdStart = 1,
  kCmdStop = 2,
  kCmdStopAll = 3,
  kCmdSeek = 4,
  kCmdCancel = 5,
  kCmdFade = 6,
  kCmdRouting = 7,
  kCmdPanic = 8,
  kCmdRelease = 10,
  kCmdPause = 11,
  kCmdResume = 12,
  kCmdMaster = 13,
  kCmdPatch = 14,
  kCmdOutputGains = 15,
  kCmdAuxOutputSet = 16,
  kCmdAuxOutputLost = 17,
};

enum EndReason : int32_t {
  kEndComplete = 0,
  kEndStopped = 1,
  kEndReplaced = 2,
  kEndCancelled = 3,
  kEndDeviceLost = 4,
  kEndError = 5,
};

// The value a fade command changes; also the index of the voice's ramp for it.
enum FadeParam : int32_t {
  kFadeVolume = 0,
  kFadePan = 1,
  kFadeTrim = 2,
  kFadeRate = 3,
};

// "complete", "stopped", ...; any other value prints as "complete".
const char* endReasonName(EndReason reason);

// Where a voice stands in its life.
enum VoicePhase : int32_t {
  kPhaseNone = 0,
  kPhaseScheduled = 1,
  kPhasePlaying = 2,
  kPhaseFading = 3,
  kPhaseEnded = 4,
};

// One request to the audio thread, copied whole into the command ring.
struct Command {
  CommandType type = kCmdNone;
  char cueId[64] = {};
  char runId[32] = {};
  double whenMs = 0.0;
  double fadeMs = 0.0;
  EndReason reason = kEndStopped;
  double positionMs = 0.0;
  bool hasEnd = false;
  double endMs = 0.0;
  bool stopAtSliceEnd = false;
  FadeParam param = kFadeVolume;
  Curve curve = kCurveLinear;
  CurveTable shape;
  int32_t patchSlot = -1;
  bool patchEnabled = false;
  int32_t patchChannelCount = 0;
  int32_t patchChannels[32] = {};
  int32_t patchAux = -1;
  int32_t auxSlot = -1;
  int32_t auxChannels = 0;
  float gains[32] = {};
  double value = 0.0;
  double durationMs = 0.0;
  StartOptions options;
  bool defaultRouting = true;
  int32_t crosspointCount = 0;
  Crosspoint crosspoints[64];
  CacheEntry* entry = nullptr;  // pinned decoded file, owned by the command until the mixer takes it
  int64_t sourceFrames = 0;
  int32_t sourceChannels = 0;
  int32_t sourceRate = 0;
  int32_t streamSlot = -1;  // claimed stream slot, owned by the command until the mixer takes it
  int32_t seekSlot = -1;
  int32_t seekPad = -1;
  uint64_t id = 0;  // acknowledgement id; 0 = internal, no acknowledgement
};

enum EventType : int32_t {
  kEventEnded = 0,
  kEventError = 1,
  kEventPanic = 2,
  kEventState = 3,
  kEventAck = 4,
};

// One report from the audio thread or a device-failure path.
struct Event {
  EventType type = kEventError;
  char cueId[64] = {};
  bool hasCueId = false;
  char runId[32] = {};
  bool hasRunId = false;
  EndReason reason = kEndComplete;
  int32_t loopsCompleted = 0;
  char code[32] = {};
  char message[512] = {};
  double at = 0.0;
  double fadeMs = 0.0;
  bool active = false;
  bool playing = false;
  VoicePhase state = kPhaseNone;
  uint64_t ackId = 0;
  bool applied = false;
  int32_t count = 0;
  int32_t voices = 0;
  double value = 0.0;
};

// What a finished voice hands back: a stream slot and a cache pin.
struct ReclaimItem {
  int32_t streamSlot = -1;
  CacheEntry* entry = nullptr;
};

static_assert(std::is_trivially_copyable_v<Command>);
static_assert(std::is_trivially_copyable_v<Event>);
static_assert(std::is_trivially_copyable_v<ReclaimItem>);

// Lock-free single-producer single-consumer ring of fixed records held in place.
template <typename T, uint64_t N>
class SpscQueue {
  static_assert((N & (N - 1)) == 0, "SpscQueue size must be a power of two");
  static_assert(std::is_trivially_copyable_v<T>);

public:
  // Producer only. Refuses (false) when full; never blocks or allocates.
  bool push(const T& item) {
    const uint64_t h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) >= N) return false;
    slots[h & (N - 1)] = item;
    head.store(h + 1, std::memory_order_release);
    return true;
  }

  // Consumer only. False when empty.
  bool pop(T& out) {
    const uint64_t t = tail.load(std::memory_order_relaxed);
    if (t == head.load(std::memory_order_acquire)) return false;
    out = slots[t & (N - 1)];
    tail.store(t + 1, std::memory_order_release);
    return true;
  }

  // Producer only: records pushed since construction.
  uint64_t pushedCount() const { return head.load(std::memory_order_relaxed); }

  // Either side; a snapshot that may be stale by the time it is used.
  uint64_t size() const {
    return head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire);
  }
  static constexpr uint64_t capacity() { return N; }

private:
  alignas(64) std::atomic<uint64_t> head{0};
  alignas(64) std::atomic<uint64_t> tail{0};
  alignas(64) T slots[N];
};

// A published copy of T behind a sequence number. One writer, any number of readers.
template <typename T>
class SnapshotCell {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  // Writer (audio thread) only. Never blocks.
  void publish(const T& v) {
    const uint32_t s = sequence.load(std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_relaxed);
    storeShared(&value, &v, sizeof(T));
    sequence.store(s + 2, std::memory_order_release);
  }

  // Any thread. Copies the `bytes` leading bytes of the value (the whole record by default).
  void read(T& out, std::size_t bytes = sizeof(T)) const {
    for (;;) {
      const uint32_t before = sequence.load(std::memory_order_acquire);
      if (before & 1u) {
        // The writer finishes in microseconds unless it was preempted: give it the processor
        // rather than spin against it, however many readers there are.
        std::this_thread::yield();
        continue;
      }
      loadShared(&out, &value, bytes);
      if (sequence.load(std::memory_order_relaxed) == before) return;
    }
  }

  // Number of publications so far (any thread).
  uint32_t publications() const { return sequence.load(std::memory_order_acquire) / 2; }

private:
  // Readers race with the writer by design and discard torn copies by the sequence check. The
  // writer stores the value with release order after making the sequence odd, readers load it with
  // acquire order before reading the sequence again: a reader that sees any new byte must then see
  // the odd (or a later) sequence and retries. Plain moves on x86; no fences, which ThreadSanitizer
  // cannot follow.
  static void storeShared(T* dst, const T* src, std::size_t n) {
    auto* d = reinterpret_cast<unsigned char*>(dst);
    auto* s = reinterpret_cast<const unsigned char*>(src);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(d + i)).store(w, std::memory_order_release);
    }
    for (; i < n; ++i) std::atomic_ref<unsigned char>(d[i]).store(s[i], std::memory_order_release);
  }
  static void loadShared(T* dst, const T* src, std::size_t n) {
    auto* d = reinterpret_cast<unsigned char*>(dst);
    auto* s = reinterpret_cast<unsigned char*>(const_cast<T*>(src));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t w =
          std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(s + i)).load(std::memory_order_acquire);
      std::memcpy(d + i, &w, 8);
    }
    for (; i < n; ++i) d[i] = std::atomic_ref<unsigned char>(s[i]).load(std::memory_order_acquire);
  }

  std::atomic<uint32_t> sequence{0};
  alignas(8) T value{};
};

} // namespace ku
