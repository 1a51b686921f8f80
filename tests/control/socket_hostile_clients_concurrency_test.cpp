// Hostile and competing clients against the real program on the silent backend: what one client
// does to its own connection costs the others nothing, nothing of a refused line runs, the server's
// bounds refuse with a line, and the process ends cleanly whatever its clients and its standard
// error do.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/socket_engine_test.h"

namespace ku {
namespace {

using namespace std::chrono_literals;
using test::EngineProcess;
using test::LineClient;

constexpr size_t kLineLimit = 4194304;
const std::string kTooLarge = R"({"id":0,"ok":false,"error":{"code":"invalid","message":"request too large"}})";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A request padded with leading blanks (which the parser skips) to exactly `bytes` bytes.
std::string padded(const std::string& request, size_t bytes) {
  return std::string(bytes - request.size(), ' ') + request;
}

// A clock request of `bytes` bytes whose undeclared "pad" holds zeros (2 million in 4 MiB), or
// one long string.
std::string paddedClock(size_t bytes, bool zeros) {
  std::string line = R"({"id":5,"verb":"clock","pad":)";
  if (zeros) {
    line += "[0";
    while (line.size() + 4 <= bytes) line += ",0";
    return line + std::string(bytes - 2 - line.size(), ' ') + "]}";
  }
  return line + "\"" + std::string(bytes - 2 - line.size() - 1, 'x') + "\"}";
}

std::string infoFlood() {
  std::string flood;
  for (int i = 0; i < 4000; ++i) flood += R"({"id":7,"verb":"info"})" "\n";
  return flood;
}

class HostileClients : public test::SocketEngineTest {
protected:
  void SetUp() override { start(EngineProcess::Stderr::kCaptured); }
  void start(EngineProcess::Stderr stderrMode) { startEngine({"--backend", "silent"}, stderrMode); }
};

TEST_F(HostileClients, WhatOneClientDoesCostsTheOthersNothing) {
  auto observer = connect();
  ASSERT_TRUE(startsWith(observer->request(R"({"id":1,"verb":"prepare","cueId":"a","filePath":")" +
                                               sineWav("a.wav", 0.05) + "\"}", 1),
                         R"({"id":1,"ok":true,)"));
  const std::string clock5 = R"({"id":5,"verb":"clock"})";
  const std::string panic5 = R"({"id":5,"verb":"panic"})";
  const std::string clock6 = R"({"id":6,"verb":"clock"})" "\n";
  std::string fiftyClocks;
  std::vector<std::string> fiftyReplies = {R"({"id":5,"ok":true,)"};
  for (int i = 100; i < 150; ++i) {
    fiftyClocks += "{\"id\":" + std::to_string(i) + R"(,"verb":"clock"})" "\n";
    fiftyReplies.push_back("{\"id\":" + std::to_string(i) + ",\"ok\":true,");
  }
  enum class Reading { kReplies, kNever, kSlowly, kClosesAtOnce };
  struct Case {
    const char* name;
    int clients;                       // hostile clients doing this at once
    std::string bytes;                 // what each sends, in one write
    Reading reading;
    std::vector<std::string> replies;  // with kReplies: the starts of its replies, in order
  };
  const Case cases[] = {
      {"never reads", 6, infoFlood(), Reading::kNever, {}},
      {"reads slowly", 2, infoFlood(), Reading::kSlowly, {}},
      {"closes mid-line", 1, R"({"id":5,"verb":"pan)", Reading::kClosesAtOnce, {}},
      {"a line one byte under the limit", 1, padded(clock5, kLineLimit - 1) + "\n" + clock6, Reading::kReplies,
       {R"({"id":5,"ok":true,)", R"({"id":6,"ok":true,)"}},
      {"a line at the limit", 1, padded(clock5, kLineLimit) + "\n" + clock6, Reading::kReplies,
       {R"({"id":5,"ok":true,)", R"({"id":6,"ok":true,)"}},
      {"a line one byte over the limit", 1, padded(panic5, kLineLimit + 1) + "\n" + clock6, Reading::kReplies,
       {kTooLarge, R"({"id":6,"ok":true,)"}},
      {"a long line and fifty short ones in one write", 1, padded(clock5, 4194000) + "\n" + fiftyClocks,
       Reading::kReplies, fiftyReplies},
      {"5 MiB of blanks ending in a panic", 1, std::string(5 << 20, ' ') + panic5 + "\n" + clock6,
       Reading::kReplies, {kTooLarge, R"({"id":6,"ok":true,)"}},
      {"a 9 MiB junk line", 1, std::string(9 << 20, 'x') + "\n" + clock6, Reading::kReplies,
       {kTooLarge, R"({"id":6,"ok":true,)"}},
      {"bytes that are not UTF-8", 1, "{\"id\":5,\"verb\":\"cl\xff\xc3ock\"}\n", Reading::kReplies,
       {R"({"id":5,"ok":false,"error":{"code":"invalid","message":"unknown verb 'cl\ufffd\ufffdock'"}})"}},
      {"4 MiB lines from eight clients at once", 8, paddedClock(kLineLimit - 1, false) + "\n" + clock6,
       Reading::kReplies, {R"({"id":5,"ok":true,)", R"({"id":6,"ok":true,)"}},
      {"two million values from eight clients at once", 8, paddedClock(kLineLimit - 1, true) + "\n" + clock6,
       Reading::kReplies,
       {R"({"id":5,"ok":false,"error":{"code":"limit","message":"request holds more than 4096 values and keys"}})",
        R"({"id":6,"ok":true,)"}},
      {"nesting a hundred thousand deep", 1, std::string(100000, '[') + "\n" + clock6, Reading::kReplies,
       {R"({"id":0,"ok":false,"error":{"code":"limit","message":"request nests deeper than 16 levels"}})",
        R"({"id":6,"ok":true,)"}},
  };
  int nextId = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<LineClient>> hostile;
    for (int i = 0; i < c.clients; ++i) {
      hostile.push_back(connect());
      hostile.back()->sendRaw(c.bytes);
      if (c.reading == Reading::kClosesAtOnce) hostile.back()->close();
    }
    std::atomic<bool> stopReading{false};
    std::vector<std::thread> slowReaders;
    if (c.reading == Reading::kSlowly) {
      for (auto& client : hostile) {
        slowReaders.emplace_back([&stopReading, reader = client.get()] {
          while (!stopReading.load() && reader->dropSome(256)) std::this_thread::sleep_for(20ms);
        });
      }
    }

    // The observer's own work beside them: pipelined starts, each replacing the last voice, then
    // the end of the last one.
    observer->events().clear();
    std::string starts;
    const int firstId = nextId;
    for (int i = 0; i < 20; ++i) {
      starts += "{\"id\":" + std::to_string(nextId++) + R"(,"verb":"start","cueId":"a","options":{}})" "\n";
    }
    observer->sendRaw(starts);
    for (int id = firstId; id < nextId; ++id) {
      std::string reply;
      do {
        reply = observer->readLine(20s);
        if (startsWith(reply, "{\"event\":")) observer->events().push_back(reply);
      } while (startsWith(reply, "{\"event\":"));
      ASSERT_TRUE(startsWith(reply, "{\"id\":" + std::to_string(id) + ",\"ok\":true,")) << reply;
    }
    EXPECT_FALSE(observer->waitEvent(R"("reason":"complete")", 20s).empty());

    if (c.reading == Reading::kReplies) {
      for (auto& client : hostile) {
        for (const std::string& expected : c.replies) {
          std::string reply;
          do {
            reply = client->readLine(30s);
          } while (startsWith(reply, "{\"event\":"));
          EXPECT_TRUE(startsWith(reply, expected)) << reply.substr(0, 200);
        }
      }
    }
    stopReading = true;
    for (std::thread& t : slowReaders) t.join();
    // Nothing of a refused or unfinished line ran.
    EXPECT_TRUE(observer->waitEvent(R"("type":"panic")", 500ms).empty());
  }
  EXPECT_TRUE(startsWith(observer->request(R"({"id":2,"verb":"clock"})", 2), R"({"id":2,"ok":true,)"));
  shutdownEngine(*observer);
}

TEST_F(HostileClients, ConnectionsBeyondTheBoundAreRefusedWithALine) {
  std::vector<std::unique_ptr<LineClient>> served;
  for (int i = 0; i < 32; ++i) served.push_back(connect());
  {
    LineClient refused(socketPath);
    EXPECT_EQ(refused.readLine(10s),
              R"x({"id":0,"ok":false,"error":{"code":"limit","message":"too many connections (32 are served at once)"}})x");
    EXPECT_TRUE(refused.waitClosed(10s));
  }
  // A freed place is served again.
  served.front()->close();
  bool greeted = false;
  for (int attempt = 0; attempt < 100 && !greeted; ++attempt) {
    LineClient next(socketPath);
    greeted = next.readLine(10s) == greetingLine(4);
    if (!greeted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(greeted);
  EXPECT_TRUE(startsWith(served.back()->request(R"({"id":1,"verb":"clock"})", 1), R"({"id":1,"ok":true,)"));
  shutdownEngine(*served.back());
}

TEST_F(HostileClients, FileRequestsBeyondTheBoundAreRefusedAndInlineVerbsStillAnswer) {
  auto client = connect();
  const std::string path = sineWav("long.wav", 20.0);
  // The first loudness keeps the worker busy while the rest queue up behind it.
  constexpr int kRequests = 300;
  std::string batch;
  for (int id = 1; id <= kRequests; ++id) {
    batch += "{\"id\":" + std::to_string(id) + R"(,"verb":"loudness","filePath":")" + path + "\"}\n";
  }
  batch += R"({"id":999,"verb":"clock"})" "\n";
  client->sendRaw(batch);
  int limited = 0;
  int answered = 0;
  bool clockAnswered = false;
  while (answered < kRequests || !clockAnswered) {
    const std::string line = client->readLine(60s);
    ASSERT_FALSE(line.empty()) << answered << " answered";
    if (startsWith(line, "{\"event\":")) continue;
    if (startsWith(line, R"({"id":999,"ok":true,)")) {
      clockAnswered = true;
      continue;
    }
    ++answered;
    if (line.find(R"x("error":{"code":"limit","message":"too many file requests queued on this connection (at most 256)"})x") !=
        std::string::npos) {
      ++limited;
    }
  }
  EXPECT_GE(limited, kRequests - 257);
  shutdownEngine(*client);
}

// A client's backlog of file work delays another client's by about one request: the workers take
// one request from each client in turn.
TEST_F(HostileClients, FileWorkIsTakenFromTheClientsInTurn) {
  auto busy = connect();
  auto other = connect();
  const std::string longFile = sineWav("long.wav", 60.0);
  const std::string shortFile = sineWav("short.wav", 0.2);
  constexpr int kBacklog = 40;
  std::string backlog;
  for (int id = 1; id <= kBacklog; ++id) {
    // Each with its own sensitivity, so that none is answered from the result cache.
    backlog += "{\"id\":" + std::to_string(id) + R"(,"verb":"onsets","sensitivity":)" + std::to_string(1 + id * 0.01) +
               R"(,"filePath":")" + longFile + "\"}\n";
  }
  busy->sendRaw(backlog);
  ASSERT_TRUE(startsWith(busy->readLine(60s), R"({"id":1,"ok":true,)"));
  std::string three;
  for (int id = 1; id <= 3; ++id) {
    three += "{\"id\":" + std::to_string(id) + R"(,"verb":"waveform","points":)" + std::to_string(10 + id) +
             R"(,"filePath":")" + shortFile + "\"}\n";
  }
  other->sendRaw(three);
  for (int id = 1; id <= 3; ++id) {
    EXPECT_TRUE(startsWith(other->readLine(60s), "{\"id\":" + std::to_string(id) + ",\"ok\":true,"));
  }
  // What the busy client got meanwhile is already in its socket: the one that was running, then
  // one beside each of the other client's three. A scan of the long file takes longer than the
  // pause that ends the count, so at most one more comes in while it runs.
  int answered = 1;
  while (!busy->readLine(20ms).empty()) ++answered;
  EXPECT_LE(answered, 7);
  EXPECT_LT(answered, kBacklog);
  shutdownEngine(*other);
}

// A client that leaves with file work queued has it dropped and frees its connection place as soon
// as the server has seen it leave, not once that work would have run (hundreds of scans here), so a
// host that reconnects again and again is not held out at the bound. One that only stops sending is
// still there and gets its replies.
TEST_F(HostileClients, ClientsThatLeaveDropTheirQueuedFileWorkAndTheirPlaces) {
  const std::string longFile = sineWav("long.wav", 20.0);
  int scan = 0;
  const auto scans = [&](int count) {
    std::string lines;
    for (int id = 1; id <= count; ++id) {
      lines += "{\"id\":" + std::to_string(id) + R"(,"verb":"onsets","sensitivity":)" +
               std::to_string(1 + ++scan * 0.01) + R"(,"filePath":")" + longFile + "\"}\n";
    }
    return lines;
  };
  // The server sees a close a moment after it happens: a connection made in that moment may still
  // find every place taken, and is made again.
  const auto connectWithinBound = [&](int i) -> std::unique_ptr<LineClient> {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (;;) {
      auto client = std::make_unique<LineClient>(socketPath);
      const std::string first = client->readLine(10s);
      if (first == greetingLine(4)) return client;
      if (first.find("too many connections") == std::string::npos || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "connection " << i << ": " << first;
        return nullptr;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  for (int i = 0; i < 48; ++i) {
    auto leaving = connectWithinBound(i);
    ASSERT_NE(leaving, nullptr);
    leaving->sendRaw(scans(8));
  }
  auto client = connectWithinBound(48);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(startsWith(client->request(R"({"id":1,"verb":"clock"})", 1), R"({"id":1,"ok":true,)"));
  auto quiet = connect();
  quiet->sendRaw(scans(4));
  quiet->closeSending();
  for (int id = 1; id <= 4; ++id) {
    EXPECT_TRUE(startsWith(quiet->readLine(60s), "{\"id\":" + std::to_string(id) + ",\"ok\":true,")) << id;
  }
  shutdownEngine(*client);
}

TEST_F(HostileClients, StopSignalsEndTheProcessWithinTheDrainWhateverItsClientsDo) {
  for (const int stopSignal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(stopSignal);
    if (engine == nullptr) start(EngineProcess::Stderr::kCaptured);
    auto busy = connect();
    busy->sendLine(R"({"id":1,"verb":"loudness","filePath":")" + sineWav("long.wav", 20.0) + "\"}");
    std::vector<std::unique_ptr<LineClient>> stuck;
    for (int i = 0; i < 10; ++i) {
      stuck.push_back(connect());
      stuck.back()->sendRaw(infoFlood());
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(engine->pid(), stopSignal), 0);
    EXPECT_EQ(engine->waitExit(20s), 0) << engine->errorOutput();
    EXPECT_EQ(engine->errorOutput().find("still running at shutdown"), std::string::npos) << engine->errorOutput();
    EXPECT_TRUE(busy->waitClosed(10s));
    engine.reset();
  }
}

TEST_F(HostileClients, AStandardErrorThatCannotBeWrittenChangesNothing) {
  for (const auto mode : {EngineProcess::Stderr::kBrokenPipe, EngineProcess::Stderr::kClosed}) {
    SCOPED_TRACE(static_cast<int>(mode));
    engine.reset();
    start(mode);
    // Every connect and leave writes a log line; none may end the process or reach a client.
    auto client = connect();
    for (int i = 0; i < 3; ++i) connect()->close();
    EXPECT_TRUE(startsWith(client->request(R"({"id":1,"verb":"clock"})", 1), R"({"id":1,"ok":true,)"));
    EXPECT_TRUE(startsWith(client->request(R"({"id":2,"verb":"nothing"})", 2), R"({"id":2,"ok":false,)"));
    shutdownEngine(*client);
  }
}

} // namespace
} // namespace ku
