// Socket sessions with the real program on the silent backend: the greeting, replies matched by id,
// event lines to every client, line framing, the private socket file, a client that stops reading,
// many clients at once, and the three ways the server ends (shutdown verb, SIGTERM, a client leaving
// while its file request runs).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

#include <cJSON.h>

#include "support/socket_engine_test.h"

namespace ku {
namespace {

using namespace std::chrono_literals;
using test::EngineProcess;
using test::LineClient;

class SocketSession : public test::SocketEngineTest {
protected:
  void SetUp() override { startEngine({"--backend", "silent", "--buffer-frames", "512"}); }
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(SocketSession, GreetingFirstThenOneReplyPerRequestById) {
  auto client = connect();
  const std::string wav = sineWav("a.wav", 2.0);
  // Pipelined: inline requests answer in order, file requests from the workers whenever done.
  client->sendRaw(R"({"id":1,"verb":"waveform","filePath":")" + wav + R"(","points":64})" "\n"
                  R"({"id":2,"verb":"clock"})" "\n"
                  "hello\n"
                  R"({"id":3,"verb":"Clock"})" "\n"
                  R"({"id":4,"verb":"probe","filePath":")" + wav + R"("})" "\n"
                  R"({"id":5,"verb":"silence","filePath":")" + wav + R"("})" "\n"
                  R"({"id":6,"verb":"master","gain":0.5})" "\n");
  std::map<int, std::string> replies;
  std::vector<int> inlineOrder;
  for (int i = 0; i < 7; ++i) {
    const std::string line = client->readLine(10s);
    ASSERT_FALSE(line.empty()) << "reply " << i;
    const int id = std::stoi(line.substr(6));
    EXPECT_TRUE(replies.emplace(id, line).second) << "two replies for id " << id;
    if (id != 1 && id != 4) inlineOrder.push_back(id);
  }
  EXPECT_EQ(inlineOrder, (std::vector<int>{2, 0, 3, 5, 6}));
  // The analysis verbs answer from the workers, whatever their outcome.
  EXPECT_TRUE(startsWith(replies[1], R"({"id":1,"ok":)")) << replies[1];
  EXPECT_TRUE(startsWith(replies[2], R"({"id":2,"ok":true,"result":{"clockMs":)")) << replies[2];
  EXPECT_EQ(replies[0], R"({"id":0,"ok":false,"error":{"code":"invalid","message":"request is not valid JSON"}})");
  EXPECT_EQ(replies[3], R"({"id":3,"ok":false,"error":{"code":"invalid","message":"unknown verb 'Clock'"}})");
  EXPECT_TRUE(startsWith(replies[4], R"({"id":4,"ok":true,"result":{"filePath":)")) << replies[4];
  EXPECT_TRUE(startsWith(replies[5], R"({"id":5,"ok":)")) << replies[5];
  EXPECT_TRUE(startsWith(replies[6], R"({"id":6,"ok":true,"result":{"ok":true,"at":)")) << replies[6];
  EXPECT_NE(replies[6].find(R"("applied":true)"), std::string::npos) << replies[6];
  shutdownEngine(*client);
}

TEST_F(SocketSession, EventLinesReachEveryClient) {
  auto first = connect();
  auto second = connect();
  const std::string wav = sineWav("a.wav", 0.05);
  ASSERT_TRUE(startsWith(first->request(R"({"id":1,"verb":"prepare","cueId":"a","filePath":")" + wav + "\"}", 1),
                         R"({"id":1,"ok":true,)"));
  const std::string started = first->request(R"({"id":2,"verb":"start","cueId":"a","options":{}})", 2);
  ASSERT_TRUE(startsWith(started, R"({"id":2,"ok":true,"result":{"cueId":"a","runId":"run-1","state":"scheduled")"))
      << started;
  const std::string session = [&] {
    const std::string clock = second->request(R"({"id":3,"verb":"clock"})", 3);
    const size_t at = clock.find(R"("sessionId":")");
    return at == std::string::npos ? std::string() : clock.substr(at + 13, 16);
  }();
  ASSERT_EQ(session.size(), 16u);
  for (LineClient* client : {first.get(), second.get()}) {
    const std::string ended = client->waitEvent(R"("type":"ended")", 10s);
    EXPECT_TRUE(startsWith(ended, R"({"event":{"sessionId":")" + session + R"(","type":"ended","cueId":"a","runId":"run-1","at":)"))
        << ended;
    EXPECT_NE(ended.find(R"("reason":"complete","loopsCompleted":0}})"), std::string::npos) << ended;
  }
  // The client counter logs every connect, and a leave that leaves someone connected. A client
  // leaves the list once its own threads are done, which the server notices on its own time.
  second->close();
  EXPECT_TRUE(startsWith(first->request(R"({"id":4,"verb":"panic"})", 4), R"({"id":4,"ok":true,)"));
  EXPECT_FALSE(first->waitEvent(R"("type":"panic")", 5s).empty());
  for (int i = 0; i < 500; ++i) {
    const std::string log = engine->errorOutput();
    const size_t two = log.find("[ostrel-audio] client connected (2)\n");
    if (two != std::string::npos && log.find("[ostrel-audio] client connected (1)\n", two) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  shutdownEngine(*first);
  const std::string log = engine->errorOutput();
  const size_t one = log.find("[ostrel-audio] client connected (1)\n");
  const size_t two = log.find("[ostrel-audio] client connected (2)\n");
  ASSERT_NE(one, std::string::npos) << log;
  ASSERT_NE(two, std::string::npos) << log;
  EXPECT_LT(one, two);
  EXPECT_NE(log.find("[ostrel-audio] client connected (1)\n", two), std::string::npos) << log;
}

TEST_F(SocketSession, LinesAreCutAtNewlinesWhateverTheWrites) {
  auto client = connect();
  // Trailing carriage returns and blanks are stripped; blank lines get no reply.
  client->sendRaw("{\"id\":1,\"verb\":\"clock\"} \r\t\r\n\r\n  \t\r\n\n");
  // Two requests in one write.
  client->sendRaw("{\"id\":2,\"verb\":\"clock\"}\n{\"id\":3,\"verb\":\"clock\"}\n");
  // One request split over several writes.
  for (const char* part : {"{\"id\":4,", "\"verb\"", ":\"clo", "ck\"}\r", "\n"}) {
    client->sendRaw(part);
    std::this_thread::sleep_for(30ms);
  }
  // Leading white space stays and is harmless to the parser.
  client->sendRaw("   {\"id\":5,\"verb\":\"clock\"}\n");
  for (int id = 1; id <= 5; ++id) {
    const std::string reply = client->readLine();
    EXPECT_TRUE(startsWith(reply, "{\"id\":" + std::to_string(id) + ",\"ok\":true,")) << reply;
  }

  // A 5 MiB line is refused once, as a whole, and the connection goes on.
  client->sendRaw(std::string(5 * 1024 * 1024, 'x') + "\n" + "{\"id\":6,\"verb\":\"clock\"}\n");
  EXPECT_EQ(client->readLine(20s), R"({"id":0,"ok":false,"error":{"code":"invalid","message":"request too large"}})");
  EXPECT_TRUE(startsWith(client->readLine(20s), R"({"id":6,"ok":true,)"));
  shutdownEngine(*client);
}

// Replies go out straight from the thread that makes them while the socket takes them, and through
// the client's writer once it does not: across that change, also in the middle of a line, every
// line arrives whole, and the inline replies in order. The waveform replies (tens of kilobytes
// each, from the file workers) are larger than what the socket takes at once.
TEST_F(SocketSession, RepliesStayWholeAndInOrderWhenTheClientsSocketFills) {
  auto client = connect();
  const std::string wav = sineWav("a.wav", 2.0);
  constexpr int kPairs = 12;  // about 2 MB of replies, many times a socket's buffer
  std::string requests;
  for (int i = 1; i <= kPairs; ++i) {
    requests += "{\"id\":" + std::to_string(i) + R"(,"verb":"waveform","points":4096,"filePath":")" + wav + "\"}\n";
    requests += "{\"id\":" + std::to_string(1000 + i) + ",\"verb\":\"clock\"}\n";
  }
  client->sendRaw(requests);
  std::this_thread::sleep_for(500ms);  // the socket fills while nobody reads
  std::set<int> waveforms;
  int lastClock = 1000;
  for (int n = 0; n < 2 * kPairs; ++n) {
    const std::string reply = client->readLine(20s);
    cJSON* tree = cJSON_Parse(reply.c_str());
    ASSERT_NE(tree, nullptr) << "not one whole line (" << reply.size() << " bytes): " << reply.substr(0, 120);
    const int id = cJSON_GetObjectItem(tree, "id")->valueint;
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(tree, "ok"))) << reply.substr(0, 200);
    cJSON_Delete(tree);
    if (id > 1000) {
      EXPECT_EQ(id, lastClock + 1);
      lastClock = id;
    } else {
      EXPECT_TRUE(waveforms.insert(id).second);
    }
  }
  EXPECT_EQ(waveforms.size(), static_cast<size_t>(kPairs));
  shutdownEngine(*client);
}

// Waveform requests of 4096 points, each reply about 170 kB.
std::string waveforms(const std::string& wav, int count) {
  std::string requests;
  for (int id = 1; id <= count; ++id) {
    requests += "{\"id\":" + std::to_string(id) + R"(,"verb":"waveform","points":4096,"filePath":")" + wav + "\"}\n";
  }
  return requests;
}

// Far more replies than the server keeps unsent for a client: its replies hold back its next
// requests instead of ending the connection, and every one arrives whole.
TEST_F(SocketSession, AClientThatReadsSlowlyGetsEveryReply) {
  auto client = connect();
  constexpr int kRequests = 60;  // about 10 MB of replies
  client->sendRaw(waveforms(sineWav("a.wav", 2.0), kRequests));
  std::set<int> ids;
  for (int n = 0; n < kRequests; ++n) {
    std::this_thread::sleep_for(50ms);
    const std::string reply = client->readLine(20s);
    cJSON* tree = cJSON_Parse(reply.c_str());
    ASSERT_NE(tree, nullptr) << "reply " << n << " is not one whole line: " << reply.substr(0, 120);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(tree, "ok"))) << reply.substr(0, 200);
    ids.insert(cJSON_GetObjectItem(tree, "id")->valueint);
    cJSON_Delete(tree);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
  EXPECT_TRUE(startsWith(client->request(R"({"id":1000,"verb":"clock"})", 1000), R"({"id":1000,"ok":true,)"));
  shutdownEngine(*client);
  EXPECT_EQ(engine->errorOutput().find("dropped a client"), std::string::npos) << engine->errorOutput();
}

// However the engine stops, a client that has large replies queued, one of them half sent,
// receives whole lines only: the line begun is finished and nothing after it starts.
TEST_F(SocketSession, AStoppingEngineSendsWholeLinesOnly) {
  const std::string wav = sineWav("a.wav", 2.0);
  const std::pair<const char*, std::function<void()>> stops[] = {
      {"SIGTERM", [&] { ASSERT_EQ(kill(engine->pid(), SIGTERM), 0); }},
      {"the shutdown verb from another client",
       [&] { LineClient(socketPath).sendLine(R"({"id":1,"verb":"shutdown"})"); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    if (engine == nullptr) startEngine({"--backend", "silent"});
    auto client = connect();
    client->sendRaw(waveforms(wav, 15));
    std::this_thread::sleep_for(500ms);  // the replies fill the socket while nobody reads
    stop();
    const std::string bytes = client->readUntilClosed(20s);
    EXPECT_EQ(engine->waitExit(20s), 0) << engine->errorOutput();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n') << "the stream ends inside a line of " << bytes.size() - bytes.rfind('\n') - 1
                                  << " bytes";
    size_t start = 0;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
      cJSON* tree = cJSON_ParseWithLength(bytes.data() + start, end - start);
      EXPECT_NE(tree, nullptr) << bytes.substr(start, 120);
      cJSON_Delete(tree);
    }
    engine.reset();
  }
}

TEST_F(SocketSession, SocketFileIsReadableAndWritableByItsOwnerOnly) {
  auto client = connect();
  struct stat info {};
  ASSERT_EQ(stat(socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  shutdownEngine(*client);
}

TEST_F(SocketSession, ClientsThatStopReadingAreDroppedAndStallNobody) {
  std::vector<std::unique_ptr<LineClient>> stuck;
  stuck.push_back(connect());
  auto other = connect();
  stuck.push_back(connect());
  const std::string wav = sineWav("a.wav", 0.2);
  ASSERT_TRUE(startsWith(other->request(R"({"id":1,"verb":"prepare","cueId":"a","filePath":")" + wav + "\"}", 1),
                         R"({"id":1,"ok":true,)"));
  // Far more replies than the socket buffers hold; the stuck clients never read one.
  std::string flood;
  for (int i = 0; i < 4000; ++i) flood += R"({"id":7,"verb":"info"})" "\n";
  for (auto& client : stuck) client->sendRaw(flood);
  std::this_thread::sleep_for(300ms);

  // Events while the stuck clients block their writes, and acknowledged verbs beside them: the
  // engine's own work (acknowledgements, events to the others) must not wait on their sockets.
  for (int i = 0; i < 3; ++i) {
    const int id = 10 + i;
    const std::string started =
        other->request(R"({"id":)" + std::to_string(id) + R"(,"verb":"start","cueId":"a","options":{}})", id, 10s);
    EXPECT_TRUE(startsWith(started, "{\"id\":" + std::to_string(id) + ",\"ok\":true,")) << started;
    for (int j = 0; j < 5; ++j) {
      const int masterId = 100 + 10 * i + j;
      const std::string reply = other->request(
          R"({"id":)" + std::to_string(masterId) + R"(,"verb":"master","gain":0.9})", masterId, 10s);
      EXPECT_NE(reply.find(R"("ok":true,"result":{"ok":true,"at":)"), std::string::npos) << reply;
    }
  }
  EXPECT_FALSE(other->waitEvent(R"("type":"ended")", 10s).empty());
  // The server closes the stuck clients' connections once their writes have made no progress for
  // a while (reading now would unstick them).
  const auto drops = [&] {
    const std::string log = engine->errorOutput();
    int count = 0;
    for (size_t at = 0; (at = log.find("dropped a client: it stopped reading", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  for (int i = 0; i < 200 && drops() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(drops(), 2) << engine->errorOutput();
  for (auto& client : stuck) EXPECT_TRUE(client->waitClosed(20s));
  EXPECT_TRUE(startsWith(other->request(R"({"id":2,"verb":"clock"})", 2), R"({"id":2,"ok":true,)"));
  shutdownEngine(*other);
}

TEST_F(SocketSession, EventsPilingUpForClientsThatStopReadingStallNobody) {
  auto stuckFirst = connect();
  auto other = connect();
  auto stuckSecond = connect();
  const std::string wav = sineWav("a.wav", 0.2);
  ASSERT_TRUE(startsWith(other->request(R"({"id":1,"verb":"prepare","cueId":"a","filePath":")" + wav + "\"}", 1),
                         R"({"id":1,"ok":true,)"));
  // Every start replaces the cue's voice and raises a few events: far more event lines than the
  // stuck clients' sockets hold. Each start waits for the engine's acknowledgement, which must not
  // wait behind the blocked event writes.
  constexpr int kStarts = 500;
  std::string starts;
  for (int i = 0; i < kStarts; ++i) {
    starts += R"({"id":)" + std::to_string(10 + i) + R"(,"verb":"start","cueId":"a","options":{}})" "\n";
  }
  other->sendRaw(starts);
  int failed = 0;
  int answered = 0;
  while (answered < kStarts) {
    const std::string line = other->readLine(30s);
    if (line.empty()) break;
    if (startsWith(line, "{\"event\":")) continue;
    ++answered;
    if (line.find(R"("ok":true)") == std::string::npos) {
      if (++failed == 1) ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(answered, kStarts);
  EXPECT_EQ(failed, 0);
  // The server closed the stuck clients' connections.
  EXPECT_TRUE(stuckFirst->waitClosed(20s));
  EXPECT_TRUE(stuckSecond->waitClosed(20s));
  EXPECT_TRUE(startsWith(other->request(R"({"id":2,"verb":"clock"})", 2), R"({"id":2,"ok":true,)"));
  shutdownEngine(*other);
}

TEST_F(SocketSession, ManyClientsEachGetOneReplyPerRequest) {
  const std::string wav = sineWav("a.wav", 0.5);
  constexpr int kClients = 24;
  constexpr int kRequests = 150;
  const std::string verbs[] = {
      R"("verb":"clock")", R"("verb":"info")", R"("verb":"meters")", R"("verb":"master","gain":1)",
      R"("verb":"progress","cueId":"x")", R"("verb":"probe","filePath":")" + wav + "\"",
      R"("verb":"waveform","points":16,"filePath":")" + wav + "\"", R"("verb":"nothing")",
      R"("verb":"stop","cueId":"x","whenMs":1e9)",
  };
  std::vector<std::thread> threads;
  std::vector<int> missing(kClients, -1);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      LineClient client(socketPath);
      if (client.readLine() != greetingLine(4)) return;
      std::string batch;
      for (int r = 0; r < kRequests; ++r) {
        batch += "{\"id\":" + std::to_string(r + 1) + "," + verbs[(r + c) % std::size(verbs)] + "}\n";
      }
      client.sendRaw(batch);
      std::set<int> seen;
      int duplicates = 0;
      while (static_cast<int>(seen.size()) < kRequests) {
        const std::string line = client.readLine(30s);
        if (line.empty()) break;
        if (startsWith(line, "{\"event\":")) continue;
        if (!seen.insert(std::stoi(line.substr(6))).second) ++duplicates;
      }
      missing[c] = kRequests - static_cast<int>(seen.size()) + duplicates;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(missing[c], 0) << "client " << c;
  shutdownEngine(*connect());
}

TEST_F(SocketSession, ShutdownVerbEndsTheProcessAndClosesEveryClient) {
  auto first = connect();
  auto second = connect();
  first->sendRaw(R"({"id":1,"verb":"shutdown"})" "\n" R"({"id":2,"verb":"clock"})" "\n");
  EXPECT_EQ(first->readLine(), R"({"id":1,"ok":true,"result":{"ok":true}})");
  // Lines after the shutdown on its connection are not run.
  EXPECT_TRUE(first->waitClosed(10s));
  EXPECT_TRUE(second->waitClosed(10s));
  EXPECT_EQ(engine->waitExit(20s), 0) << engine->errorOutput();
  EXPECT_FALSE(LineClient(socketPath, 200ms).connected());
}

TEST_F(SocketSession, LinesSentBeforeTheClientHangsUpStillRun) {
  // A host that sends its requests and hangs up without reading: the replies to the first lines
  // meet a closed socket, and the shutdown at the end must still run. Another client stays, so
  // that only the shutdown can end the engine.
  auto watcher = connect();
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += R"({"id":7,"verb":"info"})" "\n";
  lines += R"({"id":8,"verb":"shutdown"})" "\n";
  {
    LineClient client(socketPath);
    ASSERT_TRUE(client.connected());
    client.sendRaw(lines);
  }
  EXPECT_EQ(engine->waitExit(20s), 0) << engine->errorOutput();
}

TEST_F(SocketSession, SigtermEndsAServingEngineCleanly) {
  auto client = connect();
  const std::string wav = sineWav("a.wav", 5.0);
  ASSERT_TRUE(startsWith(client->request(R"({"id":1,"verb":"prepare","cueId":"a","filePath":")" + wav + "\"}", 1),
                         R"({"id":1,"ok":true,)"));
  ASSERT_TRUE(startsWith(client->request(R"({"id":2,"verb":"start","cueId":"a","options":{}})", 2),
                         R"({"id":2,"ok":true,)"));
  // A file request in flight as the signal comes.
  client->sendLine(R"({"id":3,"verb":"loudness","filePath":")" + wav + "\"}");
  ASSERT_EQ(kill(engine->pid(), SIGTERM), 0);
  EXPECT_EQ(engine->waitExit(20s), 0) << engine->errorOutput();
  EXPECT_TRUE(client->waitClosed(10s));
  EXPECT_EQ(engine->errorOutput().find("still running at shutdown"), std::string::npos) << engine->errorOutput();
}

TEST_F(SocketSession, AClientLeavingWhileItsFileRequestsRunIsFreedSafely) {
  const std::string wav = sineWav("long.wav", 20.0);
  for (int i = 0; i < 3; ++i) {
    LineClient leaving(socketPath);
    ASSERT_EQ(leaving.readLine(), greetingLine(4));
    leaving.sendRaw(R"({"id":1,"verb":"loudness","filePath":")" + wav + "\"}\n" +
                    R"({"id":2,"verb":"onsets","filePath":")" + wav + "\"}\n" +
                    R"({"id":3,"verb":"probe","filePath":")" + wav + "\"}\n");
    std::this_thread::sleep_for(20ms);
  }
  auto client = connect();
  EXPECT_TRUE(startsWith(client->request(R"({"id":4,"verb":"clock"})", 4), R"({"id":4,"ok":true,)"));
  shutdownEngine(*client);
}

} // namespace
} // namespace ku
