#pragma once
// The one static description of the wire protocol: every verb with its typed request fields, flags
// and defaults; the events and reply shapes a host receives; the shared limits.
//
// The same tables drive three things, so they can never drift apart: validation of every request
// of a declared verb (wire_fields.h), the defaults that the field readers return for absent fields
// (so no verb handler carries defaults of its own), and the self-description document printed by
// `--protocol`.
//
// Everything here is constant data built at compile time and pure functions: reentrant on any
// thread without locks.

#include <cstdint>
#include <string>
#include <string_view>

namespace ku {

enum WireType : int32_t {
  kWireString = 0,
  kWireNumber = 1,
  kWireBoolean = 2,
  kWireObject = 3,
  kWireArray = 4,
};

// "string", "number", "boolean", "object", "array"; anything else is "value".
const char* wireTypeName(WireType type);

struct WireField;

// A view of a field table: the sub-fields of an object, or of each element of an array of objects.
struct WireFields {
  const WireField* items = nullptr;
  uint64_t count = 0;

  const WireField* begin() const { return items; }
  const WireField* end() const;
};

struct WireField {
  const char* name = nullptr;
  WireType type = kWireNumber;
  bool required = false;
  bool nullable = false;          // a JSON null is accepted (and its sub-fields not visited)
  const char* defaultText = nullptr;  // the default as JSON text; none for every required field
  WireFields fields;
};

inline const WireField* WireFields::end() const { return items + count; }

// Which thread answers a verb: the connection's reader itself, or one of the file-work threads
// shared by all clients (a verb that opens and reads a whole file must not hold up the
// connection's other requests).
enum WireWork : int32_t {
  kWireWorkInline = 0,
  kWireWorkProbe = 1,     // the probe worker
  kWireWorkAnalysis = 2,  // the analysis worker
};

// Every verb of the protocol, in the order of kWireVerbs. Whatever acts per verb is indexed by it
// (the dispatcher's handler table), so a verb left without its handler does not build.
enum WireVerbId : int32_t {
  kVerbPrepare,
  kVerbProbe,
  kVerbStart,
  kVerbStop,
  kVerbStopAll,
  kVerbSeek,
  kVerbRelease,
  kVerbCancel,
  kVerbPause,
  kVerbResume,
  kVerbMaster,
  kVerbMeters,
  kVerbFade,
  kVerbRouting,
  kVerbProgress,
  kVerbPanic,
  kVerbClock,
  kVerbInfo,
  kVerbDevices,
  kVerbConfigure,
  kVerbWaveform,
  kVerbOnsets,
  kVerbSilence,
  kVerbLoudness,
  kVerbSimulateDeviceNotification,
  kVerbShutdown,
  kVerbLtcStart,
  kVerbLtcControl,
  kVerbLtcStatus,
  kVerbLtcInputs,
  kVerbLtcListen,
  kVerbLtcRead,
  kVerbLtcUnlisten,
  kVerbInputs,
  kVerbInputOpen,
  kVerbInputClose,
  kVerbInputStatus,
  kVerbStartInput,
  kVerbPatch,
  kVerbOutputGains,
  kVerbOutputs,
  kVerbOutputOpen,
  kVerbOutputClose,
  kVerbOutputStatus,
};

struct WireVerb {
  WireVerbId id;
  const char* name;
  WireFields fields;
  WireWork work = kWireWorkInline;
};

struct WireEventField {
  const char* name;
  WireType type;
  bool nullable;
};

// One event or reply shape; these only feed the printed document.
struct WireEvent {
  const char* name;
  const WireEventField* fields;
  uint64_t count;
};

enum LimitRegime : int32_t {
  kLimitRefuse = 0,
  kLimitClampAndReport = 1,
};

// One shared limit. The values equal the engine's fixed table sizes and the defaults of its
// options; each is enforced where it is used, this table only prints them.
struct WireLimit {
  const char* name;
  int64_t value;
  LimitRegime regime;
};

// The last id counts them all: a row beyond it does not fit kWireVerbs, and the dispatcher checks
// its handler table against it.
inline constexpr uint64_t kWireVerbCount = static_cast<uint64_t>(kVerbOutputStatus) + 1;
inline constexpr uint64_t kWireEventCount = 4;
inline constexpr uint64_t kWireReplyCount = 1;
inline constexpr uint64_t kLimitCount = 10;

extern const WireVerb kWireVerbs[kWireVerbCount];
extern const WireEvent kWireEvents[kWireEventCount];
extern const WireEvent kWireReplies[kWireReplyCount];
extern const WireLimit kLimits[kLimitCount];

// What a lookup that misses returns: no name, required, no default, so every reader takes it as
// an absent value without a fall-back log line.
extern const WireField kUndeclared;

// The declared verb of exactly this name (case-sensitive), or null.
const WireVerb* wireVerbEntry(std::string_view verb);
// True when the verb is declared and carries a "whenMs" field.
bool wireVerbTakesWhenMs(std::string_view verb);
// The verb's declared field; a miss is a fault of the calling code: it is logged and
// kUndeclared is returned.
const WireField& wireField(std::string_view verb, std::string_view name);
// The declared sub-field of an object or array field; a miss is logged and gives kUndeclared.
const WireField& subField(const WireField& field, std::string_view name);

// The whole declaration as one JSON document without whitespace or trailing newline.
std::string wireDeclarationJson();
// The first line every client receives, without newline.
std::string greetingLine(int32_t protocol);

} // namespace ku
