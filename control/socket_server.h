#pragma once
// The engine process's connection to its host: a Unix-domain stream socket speaking one JSON
// request per line. One detached thread per connection reads lines and runs most requests; the
// slow file requests run on two first-in first-out workers (probe; waveform, onsets, loudness).
// Every engine event line goes to every live client, written by an event sender thread of its own:
// the engine's thread that raises an event (which also acknowledges commands and fills streams)
// only queues the line, so a client that stops reading can never hold it up.
//
// Lock order: clientsMutex before a client's writeMutex; a work queue's mutex may be held while a
// client's stateMutex is taken, never the reverse. A client is freed only once its queued and
// running file requests are finished.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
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
  // Main thread, once: binds and listens (socket file mode 0600), starts the two workers.
  bool listen(const std::string& path, std::string& error);
  // Main thread: the accept loop until a stop, then the drain.
  void serve();
  // Any thread, also a signal handler: ends the accept loop. Async-signal-safe.
  void requestStop();
  // Any thread, never blocks on a socket: queues one line for every live client.
  void broadcast(const std::string& line);
  int clientCount();
  void close();
  void drain();
  // Connection threads still running (after the drain: those that outlived its wait).
  int runningConnections();

private:
  struct Client {
    std::mutex writeMutex;
    std::atomic<bool> alive{true};
    std::mutex stateMutex;
    std::condition_variable stateCv;
    int pendingJobs = 0;
    int fd = -1;
    void send(const std::string& line);
  };
  struct AnalysisJob {
    Client* client = nullptr;
    std::string line;
  };
  struct FileWork {
    std::deque<AnalysisJob> jobs;
    std::mutex mutex;
    std::condition_variable cv;
    std::thread worker;
    bool stop = false;
  };

  void acceptLoop();
  void handleClient(Client* client);
  void enqueueFileWork(FileWork& work, Client* client, const std::string& line);
  void fileWorkLoop(FileWork& work);
  void finishFileWork(Client* client);
  void removeClient(Client* client);
  void noteClientCount();
  void stopFileWork(FileWork& work);
  void sendEvents();
  void stopEvents();

  Engine& engine;
  std::string socketPath;
  std::atomic<bool> stopping{false};
  bool listening = false;
  std::mutex clientsMutex;
  std::vector<Client*> clients;
  std::mutex liveMutex;
  std::condition_variable liveCv;
  int liveThreads = 0;
  std::mutex callbackMutex;
  std::function<void(int)> clientCountCallback;
  FileWork probeWork;
  FileWork analysisWork;
  std::mutex eventMutex;
  std::condition_variable eventCv;
  std::deque<std::string> eventLines;  // guarded by eventMutex, oldest first
  bool eventsStopped = false;          // guarded by eventMutex
  std::thread eventSender;
  std::atomic<int> listenFd{-1};
};

} // namespace ku
