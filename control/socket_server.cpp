#include "control/socket_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/log.h"
#include "control/request_dispatcher.h"
#include "control/wire_declaration.h"
#include "engine/engine.h"

namespace ku {
namespace {

constexpr size_t kReceiveBytes = 65536;
constexpr size_t kMaxPendingBytes = 4194304;
constexpr int kSendTimeoutSeconds = 2;
// The longest path a host may give is 103 bytes on every platform the host runs on, even where
// the address structure has room for a few more.
constexpr size_t kMaxSocketPathBytes = 103;
constexpr const char* kTooLarge =
    R"({"id":0,"ok":false,"error":{"code":"invalid","message":"request too large"}})";

void shutdownAndClose(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

} // namespace

SocketServer::SocketServer(Engine& e) : engine(e) {}

SocketServer::~SocketServer() { drain(); }

void SocketServer::setClientCountCallback(std::function<void(int)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex);
  clientCountCallback = std::move(callback);
}

bool SocketServer::listen(const std::string& path, std::string& error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create audio socket";
    return false;
  }
  sockaddr_un address;
  static_assert(kMaxSocketPathBytes < sizeof address.sun_path);
  if (path.size() > kMaxSocketPathBytes) {
    ::close(fd);
    error = "audio socket path is too long";
    return false;
  }
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  // Only the owner (the host runs as the same user) may connect: no other local user may drive
  // the engine. The mask is set around bind so the file is never briefly open to others.
  const mode_t previousMask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(previousMask);
  if (bound != 0) {
    ::close(fd);
    error = "cannot bind audio socket " + path;
    return false;
  }
  if (::listen(fd, 8) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    error = "cannot listen on audio socket " + path;
    return false;
  }
  listenFd.store(fd, std::memory_order_release);
  socketPath = path;
  listening = true;
  probeWork.worker = std::thread([this] { fileWorkLoop(probeWork); });
  analysisWork.worker = std::thread([this] { fileWorkLoop(analysisWork); });
  eventSender = std::thread([this] { sendEvents(); });
  logLine("listening on %s", path.c_str());
  return true;
}

void SocketServer::serve() {
  acceptLoop();
  drain();
}

void SocketServer::requestStop() {
  stopping.store(true, std::memory_order_release);
  const int fd = listenFd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) shutdownAndClose(fd);
}

void SocketServer::acceptLoop() {
  while (!stopping.load(std::memory_order_acquire)) {
    const int listener = listenFd.load(std::memory_order_acquire);
    if (listener < 0) break;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping.load(std::memory_order_acquire)) break;
      continue;
    }
    // A client that stops reading must not stall the others: writes give up after a time-out and
    // drop that client.
    timeval timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto* client = new Client;
    client->fd = fd;
    client->send(greetingLine(kProtocolNumber));
    {
      std::lock_guard<std::mutex> lock(clientsMutex);
      clients.push_back(client);
    }
    {
      std::lock_guard<std::mutex> lock(liveMutex);
      ++liveThreads;
    }
    std::thread([this, client] {
      handleClient(client);
      std::lock_guard<std::mutex> lock(liveMutex);
      if (--liveThreads == 0) liveCv.notify_all();
    }).detach();
    noteClientCount();
  }
}

void SocketServer::handleClient(Client* client) {
  std::vector<char> buffer(kReceiveBytes);
  std::string pending;
  for (;;) {
    const ssize_t n = ::recv(client->fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<size_t>(n));
    if (pending.size() > kMaxPendingBytes) {
      client->send(kTooLarge);
      pending.clear();
      continue;
    }
    // Lines are cut from the front of the pending text by an offset and erased once per read, so
    // a read full of small requests costs one pass over its bytes.
    size_t start = 0;
    size_t newline;
    while ((newline = pending.find('\n', start)) != std::string::npos) {
      size_t end = newline;
      while (end > start && (pending[end - 1] == '\r' || pending[end - 1] == ' ' || pending[end - 1] == '\t')) {
        --end;
      }
      const std::string_view line(pending.data() + start, end - start);
      start = newline + 1;
      if (line.empty()) continue;
      const std::string verb = requestVerb(line);
      if (verb == "waveform" || verb == "onsets" || verb == "loudness") {
        enqueueFileWork(analysisWork, client, std::string(line));
      } else if (verb == "probe") {
        enqueueFileWork(probeWork, client, std::string(line));
      } else {
        bool shutdown = false;
        client->send(handleRequestLine(engine, line, shutdown));
        if (shutdown) {
          requestStop();
          client->alive.store(false, std::memory_order_release);
          removeClient(client);
          return;
        }
      }
    }
    pending.erase(0, start);
  }
  client->alive.store(false, std::memory_order_release);
  removeClient(client);
}

void SocketServer::enqueueFileWork(FileWork& work, Client* client, const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(client->stateMutex);
    ++client->pendingJobs;
  }
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    if (work.stop) {
      finishFileWork(client);  // dropped unanswered
      return;
    }
    work.jobs.push_back({client, line});
  }
  work.cv.notify_one();
}

void SocketServer::fileWorkLoop(FileWork& work) {
  for (;;) {
    AnalysisJob job;
    {
      std::unique_lock<std::mutex> lock(work.mutex);
      work.cv.wait(lock, [&] { return !work.jobs.empty() || work.stop; });
      if (work.stop) {
        std::deque<AnalysisJob> dropped;
        dropped.swap(work.jobs);
        lock.unlock();
        for (const AnalysisJob& d : dropped) finishFileWork(d.client);
        return;
      }
      job = std::move(work.jobs.front());
      work.jobs.pop_front();
    }
    bool ignored = false;
    job.client->send(handleRequestLine(engine, job.line, ignored));
    finishFileWork(job.client);
  }
}

void SocketServer::finishFileWork(Client* client) {
  std::lock_guard<std::mutex> lock(client->stateMutex);
  if (--client->pendingJobs == 0) client->stateCv.notify_all();
}

void SocketServer::removeClient(Client* client) {
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
  }
  {
    std::unique_lock<std::mutex> lock(client->stateMutex);
    client->stateCv.wait(lock, [&] { return client->pendingJobs == 0; });
  }
  if (client->fd >= 0) ::close(client->fd);
  delete client;
  noteClientCount();
}

void SocketServer::noteClientCount() {
  std::lock_guard<std::mutex> callbackLock(callbackMutex);
  if (!clientCountCallback) return;
  size_t count;
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    count = clients.size();
  }
  clientCountCallback(static_cast<int>(count));
}

void SocketServer::broadcast(const std::string& line) {
  if (line.empty()) return;
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    if (eventsStopped) return;
    eventLines.push_back(line);
  }
  eventCv.notify_one();
}

// The event sender thread: writes the queued lines in order to every live client. A write to a
// client that stopped reading waits at most the send time-out, after which that client is dead
// and skipped.
void SocketServer::sendEvents() {
  std::unique_lock<std::mutex> lock(eventMutex);
  for (;;) {
    eventCv.wait(lock, [&] { return eventsStopped || !eventLines.empty(); });
    if (eventsStopped) return;
    std::deque<std::string> batch;
    batch.swap(eventLines);
    lock.unlock();
    {
      std::lock_guard<std::mutex> clientsLock(clientsMutex);
      for (const std::string& line : batch) {
        for (Client* client : clients) {
          if (client->alive.load(std::memory_order_acquire)) client->send(line);
        }
      }
    }
    lock.lock();
  }
}

// Lines still queued are dropped: by now every connection is closed.
void SocketServer::stopEvents() {
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    eventsStopped = true;
    eventLines.clear();
  }
  eventCv.notify_all();
  if (eventSender.joinable()) eventSender.join();
}

int SocketServer::clientCount() {
  std::lock_guard<std::mutex> lock(clientsMutex);
  return static_cast<int>(clients.size());
}

void SocketServer::Client::send(const std::string& line) {
  if (line.empty()) return;
  std::lock_guard<std::mutex> lock(writeMutex);
  const bool needsNewline = line.back() != '\n';
  const std::string withNewline = needsNewline ? line + "\n" : std::string();
  const std::string& out = needsNewline ? withNewline : line;
  size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // a signal must not cut a line in half
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The peer stopped reading for the whole send time-out: drop it. Its connection thread
        // wakes from its read and removes it.
        alive.store(false, std::memory_order_release);
        ::shutdown(fd, SHUT_RDWR);
      }
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

void SocketServer::close() {
  stopping.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    for (Client* client : clients) {
      client->alive.store(false, std::memory_order_release);
      if (client->fd >= 0) ::shutdown(client->fd, SHUT_RDWR);
    }
  }
  const int fd = listenFd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) {
    shutdownAndClose(fd);
    if (!socketPath.empty()) ::unlink(socketPath.c_str());
  }
  listening = false;
}

void SocketServer::stopFileWork(FileWork& work) {
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    work.stop = true;
  }
  work.cv.notify_all();
  if (work.worker.joinable()) work.worker.join();
}

void SocketServer::drain() {
  close();
  stopEvents();
  engine.shuttingDown.store(true, std::memory_order_release);
  stopFileWork(analysisWork);
  stopFileWork(probeWork);
  std::unique_lock<std::mutex> lock(liveMutex);
  const bool ended = liveCv.wait_for(lock, std::chrono::seconds(5), [&] { return liveThreads == 0; });
  if (!ended) {
    std::fprintf(stderr, "[ostrel-audio] %d connection thread(s) still running at shutdown\n",
                 liveThreads);
  }
}

} // namespace ku

namespace ku {

int SocketServer::runningConnections() {
  std::lock_guard<std::mutex> lock(liveMutex);
  return liveThreads;
}

} // namespace ku
