#include "control/socket_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/log.h"
#include "common/threads.h"
#include "common/version.h"
#include "control/reply_json.h"
#include "control/wire_declaration.h"
#include "engine/engine.h"

namespace ku {
namespace {

constexpr size_t kReceiveBytes = 65536;
// The longest request line; its newline is not counted.
constexpr size_t kMaxLineBytes = 4194304;
// A write that makes no progress for this long means the client stopped reading: it is dropped.
// A dropped client's line already begun gets no longer than this to go out.
constexpr int kStallSeconds = 2;
constexpr int64_t kStallNs = int64_t{kStallSeconds} * 1000000000;
// Unsent lines above which the server takes no further request from a client and its file work
// waits: the replies a client has not read yet hold back its next requests.
constexpr size_t kMaxUnsentBytes = 4 * 1024 * 1024;
// Unsent lines at which an event drops the client: it no longer keeps up with what the engine tells
// everyone. A single line is always taken when nothing is queued, whatever its size.
constexpr size_t kDropUnsentBytes = 4 * kMaxUnsentBytes;
// Connections served at once; one more is told so and closed. Each costs two threads and up to a
// line and a queue of memory, so a flood of connections cannot exhaust the process.
constexpr int kMaxConnections = 32;
// File requests one connection may have queued or running, and what they may hold (their lines
// and parsed trees); more are refused with "limit".
constexpr int kMaxFileJobs = 256;
constexpr size_t kMaxFileJobBytes = 8 * 1024 * 1024;
// How long the drain waits for the server's threads, counted from its start.
constexpr auto kDrainWait = std::chrono::seconds(5);
// The longest path a host may give is 103 bytes on every platform the host runs on, even where
// the address structure has room for a few more.
constexpr size_t kMaxSocketPathBytes = 103;
constexpr const char* kTooLarge =
    R"({"id":0,"ok":false,"error":{"code":"invalid","message":"request too large"}})";

void shutdownAndClose(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class SendResult { kSent, kGone, kStalled };

// The writer: sends the bytes from `offset` on, waiting for the socket at most kStallSeconds
// between two pieces of progress and never past `giveUpAtNs` (set when the client is dropped).
SendResult sendRest(int fd, const std::string& bytes, size_t offset, const std::atomic<int64_t>& giveUpAtNs) {
  int64_t lastProgress = steadyNs();
  while (offset < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      lastProgress = steadyNs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;  // a signal must not cut a line in half
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return SendResult::kGone;
    const int64_t left = std::min(lastProgress + kStallNs, giveUpAtNs.load(std::memory_order_acquire)) - steadyNs();
    if (left <= 0) return SendResult::kStalled;
    pollfd ready{fd, POLLOUT, 0};
    ::poll(&ready, 1, static_cast<int>((left + 999999) / 1000000));
  }
  return SendResult::kSent;
}

// As much of the bytes as the socket takes at once, without waiting for the peer; 0 when it takes
// nothing or has failed (the writer then meets the failure and drops the client).
size_t sendWithoutWaiting(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// True when the peer has closed its end entirely, not only its sending side: it will never read.
bool peerHasClosed(int fd) {
  pollfd state{fd, 0, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

} // namespace

SocketServer::SocketServer(Engine& e) : engine(e) {}

SocketServer::~SocketServer() { drain(); }

void SocketServer::setClientCountCallback(std::function<void(int)> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex);
  clientCountCallback = std::move(callback);
}

// Only a stale socket may be removed: a path that holds anything else is the user's, and a socket
// that answers belongs to an engine that is serving its show.
bool SocketServer::claimSocketPath(const std::string& path, std::string& error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    error = "cannot bind audio socket " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    error = "cannot bind audio socket " + path + ": the path exists and is not a socket";
    return false;
  }
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    error = "cannot create audio socket";
    return false;
  }
  const sockaddr_un address = unixAddress(path);
  const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connectError = errno;
  ::close(probe);
  // A full backlog (EAGAIN) still means somebody is listening.
  if (connected == 0 || connectError == EAGAIN || connectError == EINPROGRESS) {
    error = "another engine is listening on " + path;
    return false;
  }
  if (connectError != ECONNREFUSED) {
    error = "cannot bind audio socket " + path + ": " + std::strerror(connectError);
    return false;
  }
  ::unlink(path.c_str());
  return true;
}

bool SocketServer::listen(const std::string& path, std::string& error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create audio socket";
    return false;
  }
  static_assert(kMaxSocketPathBytes < sizeof sockaddr_un::sun_path);
  if (path.size() > kMaxSocketPathBytes) {
    ::close(fd);
    error = "audio socket path is too long";
    return false;
  }
  if (!claimSocketPath(path, error)) {
    ::close(fd);
    return false;
  }
  const sockaddr_un address = unixAddress(path);
  // Only the owner (the host runs as the same user) may connect: no other local user may drive
  // the engine. The mask is set around bind so the file is never briefly open to others.
  const mode_t previousMask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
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
  if (!startCountedThread("ostrel-probe", [this] { fileWorkLoop(probeWork); }, false) ||
      !startCountedThread("ostrel-analysis", [this] { fileWorkLoop(analysisWork); }, false)) {
    close();
    error = "cannot start the file workers of audio socket " + path;
    return false;
  }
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
      // Out of descriptors or memory: the pending connection stays queued; retry a little later
      // rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    startClient(fd);
  }
}

void SocketServer::startClient(int fd) {
  bool full;
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    full = liveConnections >= kMaxConnections;
  }
  if (full) {
    const std::string refusal =
        replyError(0, "limit", "too many connections (" + std::to_string(kMaxConnections) +
                                   " are served at once)") + "\n";
    (void)::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdownAndClose(fd);
    logLine("refused a connection: %d are served at once", kMaxConnections);
    return;
  }
  activityCount.fetch_add(1, std::memory_order_relaxed);
  auto* client = new Client(*this, fd);
  // The greeting is queued before the client can receive any event: it is the first line out.
  client->reply(greetingLine(kProtocolNumber));
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    clients.push_back(client);
  }
  if (!startCountedThread("ostrel-client", [this, client] { handleClient(client); }, true)) {
    logError("cannot start a thread for a new client; connection closed");
    {
      std::lock_guard<std::mutex> lock(clientsMutex);
      clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    }
    shutdownAndClose(fd);
    delete client;
    return;
  }
  noteClientCount();
}

bool SocketServer::startCountedThread(const char* name, std::function<void()> body, bool connection) {
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    ++liveThreads;
    if (connection) ++liveConnections;
  }
  const auto ended = [this, connection] {
    std::lock_guard<std::mutex> lock(liveMutex);
    --liveThreads;
    if (connection) --liveConnections;
    if (liveThreads == 0) liveCv.notify_all();
  };
  std::thread thread;
  std::string ignored;
  if (!startThread(thread, name, [body = std::move(body), ended] {
        body();
        ended();
      }, ignored)) {
    ended();
    return false;
  }
  thread.detach();
  return true;
}

void SocketServer::handleClient(Client* client) {
  std::string text;
  if (!startThread(client->writer, "ostrel-writer", [client] { client->writeLoop(); }, text)) {
    logError("cannot start a writer for a client (%s); connection closed", text.c_str());
    client->drop(nullptr);
  }
  std::vector<char> buffer(kReceiveBytes);
  std::string pending;
  bool discarding = false;  // inside a refused line: its bytes go, through its newline
  bool shutdown = false;
  while (!shutdown && client->alive.load(std::memory_order_acquire)) {
    const ssize_t n = ::recv(client->fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buffer.data(), static_cast<size_t>(n));
    if (discarding) {
      const size_t newline = data.find('\n');
      if (newline == std::string_view::npos) continue;
      data.remove_prefix(newline + 1);
      discarding = false;
    }
    // Only the new bytes are searched: what was pending held no newline.
    size_t scanFrom = pending.size();
    pending.append(data);
    size_t start = 0;
    size_t newline;
    while (!shutdown && client->alive.load(std::memory_order_acquire) &&
           (newline = pending.find('\n', scanFrom)) != std::string::npos) {
      size_t end = newline;
      const size_t lineBytes = end - start;
      const size_t lineStart = start;
      start = scanFrom = newline + 1;
      // Replies the client has not read yet hold back its next request.
      if (!client->waitForRoom()) break;
      if (lineBytes > kMaxLineBytes) {
        client->reply(kTooLarge);
        continue;
      }
      while (end > lineStart && (pending[end - 1] == '\r' || pending[end - 1] == ' ' || pending[end - 1] == '\t')) {
        --end;
      }
      if (end == lineStart) continue;
      handleLine(client, std::string_view(pending.data() + lineStart, end - lineStart), shutdown);
    }
    if (shutdown) break;  // lines after the shutdown on this connection are not run
    pending.erase(0, start);
    // A long line handled earlier must not keep its megabytes for the life of the connection.
    if (pending.empty() && pending.capacity() > 4 * kReceiveBytes) std::string().swap(pending);
    if (pending.size() > kMaxLineBytes) {
      // One refusal for the whole line, and none of it runs: the rest of it up to its newline is
      // dropped as it arrives.
      client->reply(kTooLarge);
      std::string().swap(pending);
      discarding = true;
    }
  }
  if (shutdown) {
    // The shutdown reply goes out before the stop closes every connection.
    client->finishWriting();
    requestStop();
  }
  client->alive.store(false, std::memory_order_release);
  removeClient(client);
}

void SocketServer::handleLine(Client* client, std::string_view line, bool& shutdown) {
  activityCount.fetch_add(1, std::memory_order_relaxed);
  ParsedRequest request = parseRequestLine(line);
  const WireVerb* declared = wireVerbEntry(request.verb);
  const WireWork kind = declared == nullptr ? kWireWorkInline : declared->work;
  FileWork* work = kind == kWireWorkAnalysis ? &analysisWork : kind == kWireWorkProbe ? &probeWork : nullptr;
  if (work == nullptr) {
    client->reply(handleRequest(engine, request, shutdown));
    return;
  }
  const int32_t id = request.id;
  if (!enqueueFileWork(*work, client, std::move(request))) {
    client->reply(replyError(id, "limit",
                             "too many file requests queued on this connection (at most " +
                                 std::to_string(kMaxFileJobs) + ")"));
  }
}

bool SocketServer::enqueueFileWork(FileWork& work, Client* client, ParsedRequest request) {
  const size_t bytes = request.heldBytes;
  {
    std::lock_guard<std::mutex> lock(client->stateMutex);
    if (client->pendingJobs >= kMaxFileJobs || client->pendingJobBytes + bytes > kMaxFileJobBytes) return false;
    ++client->pendingJobs;
    client->pendingJobBytes += bytes;
  }
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    if (work.stop) {
      finishFileWork(client, bytes);  // the server is stopping: dropped unanswered
      return true;
    }
    auto queue = std::find_if(work.queues.begin(), work.queues.end(),
                              [client](const FileWork::Queue& q) { return q.client == client; });
    if (queue == work.queues.end()) queue = work.queues.insert(queue, FileWork::Queue{client, {}, 0});
    queue->jobs.push_back({client, std::move(request)});
  }
  work.cv.notify_one();
  return true;
}

void SocketServer::fileWorkLoop(FileWork& work) {
  // The client whose turn came longest ago among those with jobs and room for a reply.
  const auto nextTurn = [&work]() -> FileWork::Queue* {
    FileWork::Queue* next = nullptr;
    for (FileWork::Queue& queue : work.queues) {
      if (queue.jobs.empty() || queue.client->unsentBytes.load(std::memory_order_relaxed) > kMaxUnsentBytes) continue;
      if (next == nullptr || queue.lastTurn < next->lastTurn) next = &queue;
    }
    return next;
  };
  for (;;) {
    FileJob job;
    {
      std::unique_lock<std::mutex> lock(work.mutex);
      FileWork::Queue* turn = nullptr;
      work.cv.wait(lock, [&] { return work.stop || (turn = nextTurn()) != nullptr; });
      if (work.stop) {
        std::vector<FileJob> dropped;
        for (FileWork::Queue& queue : work.queues) {
          for (FileJob& queued : queue.jobs) dropped.push_back(std::move(queued));
          queue.jobs.clear();
        }
        lock.unlock();
        for (const FileJob& d : dropped) finishFileWork(d.client, d.request.heldBytes);
        return;
      }
      job = std::move(turn->jobs.front());
      turn->jobs.pop_front();
      turn->lastTurn = ++work.turns;
    }
    // A client whose connection is gone would never read the answer.
    if (job.client->canReceive()) {
      bool ignored = false;
      job.client->reply(handleRequest(engine, job.request, ignored));
    }
    finishFileWork(job.client, job.request.heldBytes);
  }
}

void SocketServer::finishFileWork(Client* client, size_t heldBytes) {
  std::lock_guard<std::mutex> lock(client->stateMutex);
  client->pendingJobBytes -= heldBytes;
  if (--client->pendingJobs == 0) client->stateCv.notify_all();
}

void SocketServer::forgetFileWork(Client* client) {
  for (FileWork* work : {&probeWork, &analysisWork}) {
    std::deque<FileJob> dropped;
    {
      std::lock_guard<std::mutex> lock(work->mutex);
      const auto queue = std::find_if(work->queues.begin(), work->queues.end(),
                                      [client](const FileWork::Queue& q) { return q.client == client; });
      if (queue == work->queues.end()) continue;
      dropped.swap(queue->jobs);
      work->queues.erase(queue);
    }
    for (const FileJob& job : dropped) finishFileWork(client, job.request.heldBytes);
  }
}

void SocketServer::wakeFileWork() {
  for (FileWork* work : {&probeWork, &analysisWork}) {
    // Taking the mutex orders this after a worker's look at the client, or before it.
    { std::lock_guard<std::mutex> lock(work->mutex); }
    work->cv.notify_all();
  }
}

// The connection thread, once its reading has ended.
void SocketServer::removeClient(Client* client) {
  // A client that can no longer read (dropped, or its peer closed the whole connection) has its
  // queued file requests dropped now, so that it frees its place at once; one that closed only
  // its sending side still gets the replies to what it asked before its socket is closed.
  if (!client->canReceive() || peerHasClosed(client->fd)) forgetFileWork(client);
  {
    std::unique_lock<std::mutex> lock(client->stateMutex);
    client->stateCv.wait(lock, [&] { return client->pendingJobs == 0; });
  }
  forgetFileWork(client);
  client->finishWriting();
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
  }
  if (client->dropReason != nullptr && !stopping.load(std::memory_order_acquire)) {
    logLine("dropped a client: %s", client->dropReason);
  }
  if (client->fd >= 0) ::close(client->fd);
  delete client;
  noteClientCount();
}

void SocketServer::noteClientCount() {
  std::lock_guard<std::mutex> callbackLock(callbackMutex);
  if (!clientCountCallback) return;
  clientCountCallback(clientCount());
}

void SocketServer::broadcast(const std::string& line) {
  if (line.empty()) return;
  const Line shared = std::make_shared<const std::string>(line + "\n");
  std::lock_guard<std::mutex> lock(clientsMutex);
  for (Client* client : clients) {
    if (client->alive.load(std::memory_order_acquire)) client->enqueue(shared, false);
  }
}

// Clients whose connection is being torn down no longer count.
int SocketServer::clientCount() {
  std::lock_guard<std::mutex> lock(clientsMutex);
  return static_cast<int>(std::count_if(clients.begin(), clients.end(), [](Client* client) {
    return client->alive.load(std::memory_order_acquire);
  }));
}

bool SocketServer::Client::enqueue(Line line, bool isReply) {
  bool overflow;
  {
    std::lock_guard<std::mutex> lock(outMutex);
    if (outDead || outFinishing) return false;
    // Nothing queued ahead (so the writer is idle): the line goes out now, as far as the socket
    // takes it without waiting, which spares a reply the writer's wake-up; the writer sends any
    // rest.
    size_t sent = 0;
    if (outQueue.empty()) {
      sent = sendWithoutWaiting(fd, *line);
      if (sent == line->size()) return true;
    }
    const size_t unsent = unsentBytes.load(std::memory_order_relaxed);
    overflow = !isReply && !outQueue.empty() && unsent + line->size() > kDropUnsentBytes;
    if (!overflow) {
      if (outQueue.empty()) frontSent = sent;
      unsentBytes.store(unsent + line->size(), std::memory_order_relaxed);
      outQueue.push_back(std::move(line));
    }
  }
  if (overflow) {
    drop("it left too many lines unread");
    return false;
  }
  outCv.notify_one();
  return true;
}

void SocketServer::Client::reply(std::string_view text) {
  if (text.empty()) return;
  auto line = std::make_shared<std::string>();
  line->reserve(text.size() + 1);
  line->append(text);
  if (line->back() != '\n') line->push_back('\n');
  enqueue(Line(std::move(line)), true);
}

bool SocketServer::Client::canReceive() {
  std::lock_guard<std::mutex> lock(outMutex);
  return !outDead && !outFinishing;
}

bool SocketServer::Client::waitForRoom() {
  std::unique_lock<std::mutex> lock(outMutex);
  roomCv.wait(lock, [&] { return outDead || unsentBytes.load(std::memory_order_relaxed) <= kMaxUnsentBytes; });
  // A client that went away without reading still has the lines it sent run; only a drop ends them.
  return alive.load(std::memory_order_acquire);
}

void SocketServer::Client::stopWritingLocked(const char* reason) {
  if (!outDead) {
    dropReason = reason;
    giveUpAtNs.store(steadyNs() + kStallNs, std::memory_order_release);
  }
  outDead = true;
  // The line the client has begun to receive is finished; the others never start.
  const size_t keep = !outQueue.empty() && (outSending || frontSent > 0) ? 1 : 0;
  size_t unsent = unsentBytes.load(std::memory_order_relaxed);
  while (outQueue.size() > keep) {
    unsent -= outQueue.back()->size();
    outQueue.pop_back();
  }
  unsentBytes.store(unsent, std::memory_order_relaxed);
}

void SocketServer::Client::drop(const char* reason) {
  {
    std::lock_guard<std::mutex> lock(outMutex);
    // Under outMutex, so that a connection thread woken by the drop sees it dropped.
    alive.store(false, std::memory_order_release);
    stopWritingLocked(reason);
  }
  // Wakes the connection thread's read; a line being written goes on.
  ::shutdown(fd, SHUT_RD);
  outCv.notify_all();
  roomCv.notify_all();
}

void SocketServer::Client::writeLoop() {
  bool dropped = false;
  for (;;) {
    Line line;
    size_t offset;
    {
      std::unique_lock<std::mutex> lock(outMutex);
      outCv.wait(lock, [&] { return outDead || outFinishing || !outQueue.empty(); });
      dropped = outDead;
      if (outQueue.empty() || (outDead && frontSent == 0)) break;
      line = outQueue.front();
      offset = frontSent;
      outSending = true;
    }
    const SendResult result = sendRest(fd, *line, offset, giveUpAtNs);
    bool roomMade;
    {
      std::lock_guard<std::mutex> lock(outMutex);
      outSending = false;
      outQueue.pop_front();
      frontSent = 0;
      const size_t before = unsentBytes.load(std::memory_order_relaxed);
      unsentBytes.store(before - line->size(), std::memory_order_relaxed);
      roomMade = before > kMaxUnsentBytes && before - line->size() <= kMaxUnsentBytes;
    }
    if (roomMade) {
      roomCv.notify_all();
      server.wakeFileWork();
    }
    if (result == SendResult::kStalled) {
      drop("it stopped reading");
      dropped = true;
      break;
    }
    if (result == SendResult::kGone) {
      // Nobody is there to read: what is left to send goes, but the lines the client sent before
      // it left still run (a host may send a stop and hang up at once).
      {
        std::lock_guard<std::mutex> lock(outMutex);
        stopWritingLocked(nullptr);
      }
      roomCv.notify_all();
      dropped = true;
      break;
    }
  }
  // A dropped client sees its stream end right after the last whole line.
  if (dropped) ::shutdown(fd, SHUT_WR);
}

void SocketServer::Client::finishWriting() {
  {
    std::lock_guard<std::mutex> lock(outMutex);
    outFinishing = true;
  }
  outCv.notify_all();
  if (writer.joinable()) writer.join();
}

void SocketServer::close() {
  stopping.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    for (Client* client : clients) client->drop(nullptr);
  }
  const int fd = listenFd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) {
    shutdownAndClose(fd);
    if (!socketPath.empty()) ::unlink(socketPath.c_str());
  }
}

// Only signals the worker: it drops what is queued and ends after the request it is running.
void SocketServer::stopFileWork(FileWork& work) {
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    work.stop = true;
  }
  work.cv.notify_all();
}

void SocketServer::drain() {
  const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
  close();
  // Long scans and decodes watch this flag and give up.
  engine.beginShutdown();
  stopFileWork(analysisWork);
  stopFileWork(probeWork);
  std::unique_lock<std::mutex> lock(liveMutex);
  if (liveCv.wait_until(lock, deadline, [&] { return liveThreads == 0; })) return;
  if (liveConnections > 0) {
    std::fprintf(stderr, "[ostrel-audio] %d connection thread(s) still running at shutdown\n",
                 liveConnections);
  }
  if (liveThreads > liveConnections) {
    std::fprintf(stderr, "[ostrel-audio] %d file worker(s) still running at shutdown\n",
                 liveThreads - liveConnections);
  }
}

int SocketServer::runningThreads() {
  std::lock_guard<std::mutex> lock(liveMutex);
  return liveThreads;
}

} // namespace ku
