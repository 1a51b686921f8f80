// Backend names, id texts, notification messages and the main-device paths that need no sound
// server: refused backends, the device verbs on the silent and offline backends, and simulated
// device notifications.

#include <gtest/gtest.h>

#include <string>

#include "backend/audio_backend.h"
#include "engine/engine.h"
#include "support/audio_core_probe.h"
#include "support/device_test_support.h"
#include "support/engine_process.h"

namespace ku {
namespace {

// Table-driven checks follow a backend name from parsing, through opening its context, to the
// engine start that wraps any refusal in its own error. The device tests then start engines on the
// silent and offline backends, which need no sound server, and push simulated notifications
// through the main device to see what reaches the event callback and the stored last error. The
// callback is installed before the engine starts, so nothing is missed. On offline the test itself
// renders and runs the background pass, so results can be read directly; on silent the engine runs
// by itself and the test has to wait.
TEST(BackendNames, ParseKnowsExactlyTheNamedBackends) {
  const struct {
    const char* name;
    bool known;
    AudioBackend backend;
  } cases[] = {
      {"jack", true, AudioBackend::Jack},           {"pulseaudio", true, AudioBackend::PulseAudio},
      {"pulse", true, AudioBackend::PulseAudio},    {"pipewire", true, AudioBackend::PulseAudio},
      {"alsa", true, AudioBackend::Alsa},           {"coreaudio", true, AudioBackend::CoreAudio},
      {"wasapi", true, AudioBackend::Wasapi},       {"asio", true, AudioBackend::Asio},
      {"auto", false, AudioBackend::None},          {"Auto", false, AudioBackend::None},
      {"JACK", false, AudioBackend::None},          {"silent", false, AudioBackend::None},
      {"offline", false, AudioBackend::None},       {"", false, AudioBackend::None},
  };
  for (const auto& c : cases) {
    // Starting at None means a refused name must leave or set None; a parser that wrote a guess
    // before returning false would fail here.
    AudioBackend backend = AudioBackend::None;
    EXPECT_EQ(parseBackendName(c.name, backend), c.known) << c.name;
    EXPECT_EQ(backend, c.backend) << c.name;
  }
}

// Being known to the parser is not enough: "asio" parses to a backend yet is refused here with its
// own text, while "Auto" fails as a name because matching is case-sensitive.
TEST(BackendNames, RefusedBackendsSayWhy) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"asio", kAsioUnsupportedText},
      {"Auto", "unknown audio backend 'Auto'"},
      {"silent", "unknown audio backend 'silent'"},
      {"coreaudio", "coreaudio: backend unavailable"},  // this build of the library has no Core Audio
      {"wasapi", "wasapi: backend unavailable"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<BackendContext> context;
    AudioBackend backend = AudioBackend::None;
    std::string error;
    EXPECT_FALSE(initBackendContext(c.name, context, backend, error)) << c.name;
    EXPECT_EQ(error, c.text);
    // A refusal must leave the owning pointer empty, so a caller can't go on with a half-opened
    // context.
    EXPECT_EQ(context, nullptr);
  }
}

// A non-empty id passes through unchanged whatever the backend; an empty one becomes that
// backend's default, with "device-default" for Timer, which has no text of its own. Both functions
// run on each row because they must agree.
TEST(BackendNames, DeviceIdTextFallsBackToTheBackendDefault) {
  const struct {
    const char* id;
    AudioBackend backend;
    const char* text;
  } cases[] = {
      {"system", AudioBackend::Jack, "system"},
      {"", AudioBackend::Jack, "jack-default"},
      {"", AudioBackend::PulseAudio, "pulse-default"},
      {"", AudioBackend::Alsa, "alsa-default"},
      {"", AudioBackend::CoreAudio, "coreaudio-default"},
      {"", AudioBackend::Wasapi, "wasapi-default"},
      {"", AudioBackend::Asio, "asio-default"},
      {"", AudioBackend::Timer, "device-default"},
      {"alsa_output.pci", AudioBackend::PulseAudio, "alsa_output.pci"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceIdToString(c.id, c.backend), c.text);
    EXPECT_EQ(auxDeviceIdString(c.id, c.backend), c.text);
  }
}

TEST(BackendNames, OnlyLossNotificationsCarryAMessage) {
  const struct {
    NotificationType type;
    const char* message;
  } cases[] = {
      {kNotifyNone, nullptr},
      {kNotifyStopped, "audio device stopped unexpectedly"},
      {kNotifyRerouted, nullptr},
      {kNotifyInterruptionBegan, "audio device was interrupted (exclusive access or format change)"},
      {kNotifyInterruptionEnded, nullptr},
      {kNotifyUnlocked, "exclusive device access was lost"},
      {static_cast<NotificationType>(6), nullptr},
      {static_cast<NotificationType>(-1), nullptr},
  };
  // Each type is classified twice. With the closing flag false, the loss types give their text;
  // with it true, even those give null, so a device being shut down on purpose is not reported as
  // lost. The casts to 6 and -1 check that unlisted values yield null too.
  for (const auto& c : cases) {
    const char* message = auxClassifyNotification(c.type, false);
    if (c.message == nullptr) {
      EXPECT_EQ(message, nullptr) << c.type;
    } else {
      EXPECT_STREQ(message, c.message);
    }
    EXPECT_EQ(auxClassifyNotification(c.type, true), nullptr) << "closing, type " << c.type;
  }
}

// The start error puts the backend's own reason in parentheses, so "wrong name" and "backend
// unavailable" stay distinguishable under the single code "device".
TEST(MainDevice, StartOnARefusedBackendFailsAndStartsNothing) {
  const struct {
    const char* backend;
    std::string message;
  } cases[] = {
      {"asio", std::string("no audio backend could be initialised (") + kAsioUnsupportedText + ")"},
      {"Auto", "no audio backend could be initialised (unknown audio backend 'Auto')"},
      {"coreaudio", "no audio backend could be initialised (coreaudio: backend unavailable)"},
  };
  for (const auto& c : cases) {
    Engine engine;
    EngineOptions options;
    options.backend = c.backend;
    EngineError error;
    EXPECT_FALSE(engine.start(options, error));
    EXPECT_EQ(error.code, "device");
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(engine.isRunning());
    // The engine is still alive here, so the count shows that the failed start itself left no
    // thread, not that the destructor tidied up.
    EXPECT_EQ(test::threadsNamed("ostrel-bg"), 0) << "a failed start leaves no background thread";
    EXPECT_FALSE(engine.routing().mainDevice().exists());
  }
}

TEST(MainDevice, DeviceVerbsRefuseTheSilentAndOfflineBackends) {
  for (const char* backend : {"silent", "offline"}) {
    Engine engine;
    EngineOptions options;
    options.backend = backend;
    EngineError error;
    ASSERT_TRUE(engine.start(options, error));

    std::vector<MainDevice::DeviceDTO> list;
    EXPECT_FALSE(engine.routing().mainDevice().list(list, error));
    EXPECT_EQ(error.code, "device");
    EXPECT_EQ(error.message, std::string("device enumeration is unavailable with the ") + backend + " backend");

    // "jack" is a name the parser accepts, so the refusal must come from the backend the engine is
    // running on and not from a bad request.
    MainDevice::DeviceRequest request;
    request.hasBackend = true;
    request.backend = "jack";
    EXPECT_FALSE(engine.routing().mainDevice().configure(request, error));
    EXPECT_EQ(error.message, std::string("device configuration is unavailable with the ") + backend + " backend");

    EXPECT_FALSE(engine.routing().mainDevice().currentFigures().has_value());
  }
}

void simulate(Engine& engine, NotificationType type, bool deliberate) {
  engine.routing().mainDevice().simulateNotification(type, deliberate);
}

TEST(MainDevice, SimulatedNotificationsOnOfflineReportLossesOnly) {
  const struct {
    NotificationType type;
    bool deliberate;
    const char* message;  // null: nothing happens
  } cases[] = {
      {kNotifyStopped, false, "audio device stopped unexpectedly"},
      {kNotifyInterruptionBegan, false, "audio device was interrupted (exclusive access or format change)"},
      {kNotifyUnlocked, false, "exclusive device access was lost"},
      {kNotifyStopped, true, nullptr},
      {kNotifyInterruptionBegan, true, nullptr},
      {kNotifyRerouted, false, nullptr},
      {kNotifyInterruptionEnded, false, nullptr},
      {kNotifyNone, false, nullptr},
  };
  for (const auto& c : cases) {
    Engine engine;
    test::EventRecorder recorder;
    engine.setEventCallback(recorder.callback());
    EngineOptions options;
    options.backend = "offline";
    EngineError error;
    ASSERT_TRUE(engine.start(options, error));
    // Two floats per frame for 480 frames. At 48 kHz, 480 / 48000 s is 10 ms, which is the time
    // the error event must carry below.
    std::vector<float> block(2 * 480);
    engine.core().renderAudio(block.data(), 480);  // the clock stands at 10 ms

    simulate(engine, c.type, c.deliberate);
    // The pass runs on this thread between the notification and the checks, so the recorder can be
    // read at once without waiting.
    engine.core().backgroundPass();

    // The loss also panics the voices (a panic event); the report is the one error event.
    std::vector<Event> events;
    for (const Event& e : recorder.events()) {
      if (e.type == kEventError) events.push_back(e);
    }
    if (c.message == nullptr) {
      // This looks at the unfiltered recorder, so a stray panic event would fail the row as surely
      // as an error event.
      EXPECT_TRUE(recorder.events().empty()) << "type " << c.type;
      EXPECT_TRUE(engine.routing().mainDevice().lastError().empty());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below index element 0 and must not run on an
    // empty vector.
    ASSERT_EQ(events.size(), 1u) << "type " << c.type;
    EXPECT_EQ(events[0].type, kEventError);
    EXPECT_STREQ(events[0].code, "device");
    EXPECT_STREQ(events[0].message, c.message);
    EXPECT_FALSE(events[0].hasCueId);
    EXPECT_DOUBLE_EQ(events[0].at, 10.0);
    EXPECT_EQ(engine.routing().mainDevice().lastError(), c.message);
    // The engine goes on: the loss's panic was applied and later commands are acknowledged at once.
    EXPECT_EQ(AudioCoreProbe::queuedCommands(engine.core()), 0u);
    Command stopAll;
    stopAll.type = kCmdStopAll;
    AudioCore::AckResult ack;
    EXPECT_TRUE(engine.core().submitCommand(stopAll, ack, error)) << error.message;
  }
}

TEST(MainDevice, SimulatedLossOnSilentReachesTheEventCallback) {
  Engine engine;
  test::EventRecorder recorder;
  engine.setEventCallback(recorder.callback());
  EngineOptions options;
  options.backend = "silent";
  EngineError error;
  ASSERT_TRUE(engine.start(options, error));
  simulate(engine, kNotifyInterruptionBegan, false);
  // Delivery happens while the engine runs on its own, so the test waits up to 5000 ms. The next
  // line reads element 0, which relies on the error being recorded ahead of any other event, such
  // as the panic.
  ASSERT_TRUE(recorder.waitFor(kEventError, "device", 5000));
  EXPECT_STREQ(recorder.events()[0].message, "audio device was interrupted (exclusive access or format change)");
  // The silent clock keeps rendering and acknowledging.
  Command stopAll;
  stopAll.type = kCmdStopAll;
  AudioCore::AckResult ack;
  EXPECT_TRUE(engine.core().submitCommand(stopAll, ack, error)) << error.message;
  // Locals are destroyed in reverse order, so the recorder goes before the engine. Stopping here
  // ends the engine's activity while the callback's target still exists.
  engine.stop();
}

// The engine is never started: a failure is reported through the callback even so, and before the
// call returns. Of the 700 characters the event carries the first 511, while the last error keeps
// all 700.
TEST(MainDevice, FailDeviceCutsItsMessageAndKeepsTheText) {
  Engine engine;
  test::EventRecorder recorder;
  engine.setEventCallback(recorder.callback());
  const std::string longText(700, 'x');
  engine.routing().mainDevice().fail(longText);
  ASSERT_EQ(recorder.events().size(), 1u);
  EXPECT_EQ(std::string(recorder.events()[0].message), longText.substr(0, 511));
  EXPECT_EQ(engine.routing().mainDevice().lastError(), longText);

  // Only a running device forgets the failure (the JACK suite clears one on a running device).
  engine.routing().mainDevice().clearError();
  EXPECT_EQ(engine.routing().mainDevice().lastError(), longText);
}

} // namespace
} // namespace ku
