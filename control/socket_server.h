#pragma once
// The engine process's connection to its host: a Unix-domain stream socket speaking one JSON
// request per line. Each connection has a thread that reads lines and runs most requests and a
// writer thread that empties the connection's own queue of outgoing lines; the slow file requests
// run on two workers (probe; waveform, onsets, loudness), which take them from the clients in turn.
//
// Nobody but the writer ever waits on a client's socket: a reply, event line or greeting that finds
// the client's queue empty and its writer idle is sent at once with a send that never waits (which
// spares it the writer's wake-up), and whatever the socket does not take is queued. A client that
// reads slowly is slowed, never dropped: while its unsent lines are above kMaxUnsentBytes the
// server takes no further request from it and its file work waits its turn. A client that stops
// reading is dropped: when its socket takes nothing for kStallSeconds, or when an event finds
// kDropUnsentBytes unsent. A client only ever receives whole lines: a dropped client (and every
// client when the server stops) gets the rest of the line already begun, within the stall time, and
// nothing after it.
//
// Lock order: clientsMutex before a client's outMutex; a work queue's mutex may be held while a
// client's stateMutex is taken, never the reverse. No lock is held across a write that can wait. A client
// is freed only once its running file requests are finished and its writer has ended.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/request_dispatcher.h"

namespace ku {

class Engine;

class SocketServer {
public:
  explicit SocketServer(Engine& engine);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  void setClientCountCallback(std::function<void(int)> callback);
  // Main thread, once: binds and listens (socket file mode 0600), starts the two workers. Refuses
  // a path that holds anything but a stale socket, and a socket that another engine answers on.
  bool listen(const std::string& path, std::string& error);
  // Main thread: the accept loop until a stop, then the drain.
  void serve();
  // Any thread, also a signal handler: ends the accept loop. Async-signal-safe.
  void requestStop();
  // Any thread, never blocks on a socket: queues one line for every live client.
  void broadcast(const std::string& line);
  int clientCount();
  // Any thread, lock-free: connections served and requests taken so far. A host that connects for
  // each request shows here even when no connection is open at the moment somebody looks.
  uint64_t activity() const { return activityCount.load(std::memory_order_relaxed); }
  void close();
  // Main thread: closes every connection and waits a bounded time for the server's threads.
  void drain();
  // Connection threads and workers still running (after the drain: those that outlived its wait).
  int runningThreads();

private:
  using Line = std::shared_ptr<const std::string>;  // one line with its newline, shared by all clients

  struct Client {
    Client(SocketServer& owner, int socket) : server(owner), fd(socket) {}
    SocketServer& server;
    int fd = -1;
    std::atomic<bool> alive{true};
    // Outgoing lines, oldest first; the front one stays queued until it is wholly sent. A line
    // that finds the queue empty and the writer idle is sent at once by the enqueuing thread with
    // a send that never waits (under outMutex, which keeps the order of lines); frontSent counts
    // what of the front line is already out.
    std::mutex outMutex;
    std::condition_variable outCv;   // wakes the writer
    std::condition_variable roomCv;  // wakes the connection thread held back by unsent lines
    std::deque<Line> outQueue;
    size_t frontSent = 0;
    std::atomic<size_t> unsentBytes{0};  // the queued lines' sizes; written under outMutex
    bool outFinishing = false;  // the writer ends once the queue is empty
    bool outDead = false;       // dropped: the writer finishes the line begun, then ends
    bool outSending = false;    // the writer is sending the front line
    const char* dropReason = nullptr;  // guarded by outMutex
    // When a dropped client's writer gives up on the line it began (steady clock, nanoseconds).
    std::atomic<int64_t> giveUpAtNs{INT64_MAX};
    std::thread writer;
    std::mutex stateMutex;
    std::condition_variable stateCv;
    int pendingJobs = 0;        // file requests queued or running, guarded by stateMutex
    size_t pendingJobBytes = 0; // what they hold, guarded by stateMutex

    // Any thread; never blocks on the socket. A reply is always queued while the client lives; an
    // event that finds kDropUnsentBytes unsent drops the client. False when the line was not
    // queued.
    bool enqueue(Line line, bool isReply);
    // A reply to one of the client's requests.
    void reply(std::string_view text);
    // Any thread: false once nothing more will be written to the client.
    bool canReceive();
    // The connection thread: waits while the unsent lines are above kMaxUnsentBytes; false when
    // the client was dropped meanwhile.
    bool waitForRoom();
    // Any thread: marks the client dead, drops its queued lines but the one begun, and wakes its
    // threads. `reason` (may be null) is logged when the connection ends.
    void drop(const char* reason);
    // With outMutex held: nothing more is queued or begun for the client; the line begun is
    // finished. The connection thread goes on reading unless the client is also dropped.
    void stopWritingLocked(const char* reason);
    void writeLoop();
    // The connection thread: lets the writer send what is queued, then waits for it to end.
    void finishWriting();
  };
  struct FileJob {
    Client* client = nullptr;
    ParsedRequest request;
  };
  // A work queue with one worker, which takes one job from each client in turn: the client whose
  // turn came longest ago (a client new to the queue first), among those whose unsent replies
  // leave room for one more.
  struct FileWork {
    struct Queue {
      Client* client = nullptr;
      std::deque<FileJob> jobs;
      uint64_t lastTurn = 0;  // 0 until the client's first job is taken
    };
    std::list<Queue> queues;  // one per client that has sent file work, until it is removed
    uint64_t turns = 0;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
  };

  bool claimSocketPath(const std::string& path, std::string& error);
  void acceptLoop();
  void startClient(int fd);
  void handleClient(Client* client);
  void handleLine(Client* client, std::string_view line, bool& shutdown);
  bool enqueueFileWork(FileWork& work, Client* client, ParsedRequest request);
  void fileWorkLoop(FileWork& work);
  void finishFileWork(Client* client, size_t heldBytes);
  // Removes the client from both work queues; its queued jobs are dropped unanswered.
  void forgetFileWork(Client* client);
  // A writer whose client fell back below kMaxUnsentBytes: the workers may take its jobs again.
  void wakeFileWork();
  void removeClient(Client* client);
  void noteClientCount();
  // Starts a detached server thread named `name`, counted in liveThreads; false when none can be
  // created.
  bool startCountedThread(const char* name, std::function<void()> body, bool connection);
  void stopFileWork(FileWork& work);

  Engine& engine;
  std::string socketPath;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> activityCount{0};
  std::mutex clientsMutex;
  std::vector<Client*> clients;
  // Connection threads and workers started and not yet finished; a connection thread counts its
  // writer, which it joins.
  std::mutex liveMutex;
  std::condition_variable liveCv;
  int liveThreads = 0;
  int liveConnections = 0;
  std::mutex callbackMutex;
  std::function<void(int)> clientCountCallback;
  FileWork probeWork;
  FileWork analysisWork;
  std::atomic<int> listenFd{-1};
};

} // namespace ku
