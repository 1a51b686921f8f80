#pragma once
// A test fixture around the real program in socket mode in a temporary folder: clients that have
// read their greeting, a sine WAV to play, and a clean shutdown through the shutdown verb.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "control/wire_declaration.h"
#include "support/engine_process.h"
#include "support/test_support.h"

namespace ku::test {

class SocketEngineTest : public ::testing::Test {
protected:
  void startEngine(const std::vector<std::string>& arguments,
                   EngineProcess::Stderr stderrMode = EngineProcess::Stderr::kCaptured) {
    socketPath = dir.file("engine.sock");
    engine = std::make_unique<EngineProcess>(socketPath, arguments, stderrMode);
  }

  // A connected client that has read its greeting.
  std::unique_ptr<LineClient> connect() {
    auto client = std::make_unique<LineClient>(socketPath);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->readLine(), greetingLine(4));
    return client;
  }

  // A stereo 48 kHz float WAV of a quarter-scale 440 Hz sine.
  std::string sineWav(const std::string& name, double seconds) {
    const std::string path = dir.file(name);
    writeFloatWav(path, 48000, 2, sine(48000, 2, seconds, 440, 0.25));
    return path;
  }

  // Ends the engine with the shutdown verb and checks that it exits cleanly.
  void shutdownEngine(LineClient& client) {
    EXPECT_EQ(client.request(R"({"id":900,"verb":"shutdown"})", 900), R"({"id":900,"ok":true,"result":{"ok":true}})");
    EXPECT_EQ(engine->waitExit(std::chrono::seconds(20)), 0) << engine->errorOutput();
  }

  TempDir dir;
  std::string socketPath;
  std::unique_ptr<EngineProcess> engine;
};

} // namespace ku::test
