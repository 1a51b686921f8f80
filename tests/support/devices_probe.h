/*
 * Opens the internals of the device containers and their slots to tests through static functions
 * that return references into the live object. A test takes a slot from a container's slots and
 * passes it back in to reach its ring, counters or clock. Nothing is copied and nothing is locked,
 * so a write through a reference changes the object itself.
 */
#pragma once
// The extra outputs' and live inputs' own state, for their tests: slots, their rings and clocks
// and the containers' settings, without a public field for each in the product.

#include "devices/aux_outputs.h"
#include "devices/input_feeds.h"

namespace ku {

struct DevicesProbe {
// Each use makes a mutable and a const accessor named after the member. They overload on the
// owner's type, so slots() serves both AuxOutputs and InputFeeds. Returning by reference also
// allows members that cannot be copied, such as a mutex.
#define KU_DEVICES_FIELD(Type, field) \
  static auto& field(Type& o) { return o.field; } \
  static const auto& field(const Type& o) { return o.field; }
  KU_DEVICES_FIELD(AuxOutputs, slots)
  KU_DEVICES_FIELD(AuxOutputs, openCount)
  KU_DEVICES_FIELD(AuxOutputs, mutex)
  KU_DEVICES_FIELD(AuxOutputs, offline)
  KU_DEVICES_FIELD(AuxOutputs, testOutputsOffered)
  KU_DEVICES_FIELD(AuxOutputs, backend)
  KU_DEVICES_FIELD(AuxOutputs, capturePath)
  KU_DEVICES_FIELD(InputFeeds, slots)
  KU_DEVICES_FIELD(InputFeeds, openCount)
  KU_DEVICES_FIELD(InputFeeds, mutex)
  KU_DEVICES_FIELD(InputFeeds, offline)
  KU_DEVICES_FIELD(InputFeeds, testInputsOffered)
  KU_DEVICES_FIELD(AuxOutput, state)
  KU_DEVICES_FIELD(AuxOutput, id)
  KU_DEVICES_FIELD(AuxOutput, name)
  KU_DEVICES_FIELD(AuxOutput, rate)
  KU_DEVICES_FIELD(AuxOutput, simulated)
  KU_DEVICES_FIELD(AuxOutput, synthetic)
  KU_DEVICES_FIELD(AuxOutput, periodFrames)
  KU_DEVICES_FIELD(AuxOutput, consumedFrames)
  KU_DEVICES_FIELD(AuxOutput, ring)
  KU_DEVICES_FIELD(AuxOutput, block)
  KU_DEVICES_FIELD(AuxOutput, device)
  KU_DEVICES_FIELD(AuxOutput, tee)
  KU_DEVICES_FIELD(AuxOutput, clockThread)
  KU_DEVICES_FIELD(AuxOutput, simulatedClock)
  KU_DEVICES_FIELD(InputFeed, state)
  KU_DEVICES_FIELD(InputFeed, device)
  KU_DEVICES_FIELD(InputFeed, name)
  KU_DEVICES_FIELD(InputFeed, channels)
  KU_DEVICES_FIELD(InputFeed, rate)
  KU_DEVICES_FIELD(InputFeed, simulated)
  KU_DEVICES_FIELD(InputFeed, synthetic)
  KU_DEVICES_FIELD(InputFeed, ring)
  KU_DEVICES_FIELD(InputFeed, signal)
  KU_DEVICES_FIELD(InputFeed, generated)
  KU_DEVICES_FIELD(InputFeed, deviceHandle)
  KU_DEVICES_FIELD(InputFeed, clockThread)
  KU_DEVICES_FIELD(InputFeed, simulatedClock)
#undef KU_DEVICES_FIELD
};

} // namespace ku
