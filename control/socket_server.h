#pragma once
// The engine process's connection to its host: a Unix-domain stream socket speaking one JSON
// request per line. Each connection has a thread that reads lines and runs most requests and a
// writer thread that empties the connection's own bounded queue of outgoing lines; the slow file
// requests run on two first-in first-out workers (probe; waveform, onsets, loudness).
//
// Nobody but the writer ever waits on a client's socket: a reply, event line or greeting that finds
// the client's queue empty and its writer idle is sent at once with a send that never waits (which
// spares it the writer's wake-up), and whatever the socket does not take is queued, so a client that
// stops reading holds up nothing but its own writer. Its queue overflowing, or one write making no
// progress for the send time-out, drops that client.
//
// Lock order: clientsMutex before a client's outMutex; a work queue's mutex may be held while a
// client's stateMutex is taken, never the reverse. No lock is held across a write that can wait. A client
// is freed only once its queued and running file requests are finished and its writer has ended.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  void close();
  // Main thread: closes every connection and waits a bounded time for the server's threads.
  void drain();
  // Connection threads and workers still running (after the drain: those that outlived its wait).
  int runningThreads();

private:
  using Line = std::shared_ptr<const std::string>;  // one line with its newline, shared by all clients

  struct Client {
    int fd = -1;
    std::atomic<bool> alive{true};
    // Outgoing lines, oldest first, and their total size; the writer takes them one at a time. A
    // line that finds the queue empty and the writer idle is sent at once by the enqueuing thread
    // with a send that never waits (under outMutex, which keeps the order of lines).
    std::mutex outMutex;
    std::condition_variable outCv;
    std::deque<Line> outQueue;
    size_t outBytes = 0;
    bool outFinishing = false;  // the writer ends once the queue is empty
    bool outDead = false;       // the connection is dropped; nothing more is written
    bool outSending = false;    // the writer is sending a line it took from the queue
    const char* dropReason = nullptr;  // guarded by outMutex
    std::thread writer;
    std::mutex stateMutex;
    std::condition_variable stateCv;
    int pendingJobs = 0;        // file requests queued or running, guarded by stateMutex
    size_t pendingJobBytes = 0; // their line bytes, guarded by stateMutex

    // Any thread; never blocks on the socket. False when the line was not queued (the client is
    // gone, or its queue overflowed and it has just been dropped).
    bool enqueue(Line line);
    void enqueue(std::string_view text);
    // Any thread: false once nothing more will be written to the client.
    bool canReceive();
    // Any thread: marks the client dead and wakes both of its threads. `reason` (may be null) is
    // logged when the connection ends.
    void drop(const char* reason);
    void writeLoop();
    // The connection thread: lets the writer send what is queued, then waits for it to end.
    void finishWriting();
  };
  struct AnalysisJob {
    Client* client = nullptr;
    std::string line;
  };
  struct FileWork {
    std::deque<AnalysisJob> jobs;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
  };

  bool claimSocketPath(const std::string& path, std::string& error);
  void acceptLoop();
  void startClient(int fd);
  void handleClient(Client* client);
  void handleLine(Client* client, std::string_view line, bool& shutdown);
  bool enqueueFileWork(FileWork& work, Client* client, std::string_view line);
  void fileWorkLoop(FileWork& work);
  void finishFileWork(Client* client, size_t lineBytes);
  void removeClient(Client* client);
  void noteClientCount();
  // Starts a detached server thread named `name`, counted in liveThreads; false when none can be
  // created.
  bool startCountedThread(const char* name, std::function<void()> body, bool connection);
  void stopFileWork(FileWork& work);

  Engine& engine;
  std::string socketPath;
  std::atomic<bool> stopping{false};
  bool listening = false;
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
