#pragma once
// Runs the real ostrel-audio program for integration tests: as a socket server with a line
// client, or as a one-shot command line.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ku::test {

// The program started with `--socket <path>` plus extra arguments; stopped (SIGTERM, then SIGKILL)
// and reaped on destruction.
class EngineProcess {
public:
  // Where the program's standard error goes: a file read by errorOutput(), a pipe whose reading
  // end is already closed, or nowhere (descriptor 2 closed).
  enum class Stderr { kCaptured, kBrokenPipe, kClosed };
  // Whether the program may have real-time scheduling as far as this process may: kDenied takes
  // the privilege (from a root test) and the real-time allowance away before it starts.
  enum class Realtime { kAsThisProcess, kDenied };

  EngineProcess(const std::string& socketPath, const std::vector<std::string>& extraArgs,
                Stderr stderrMode = Stderr::kCaptured, Realtime realtime = Realtime::kAsThisProcess);
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return child; }
  // Waits for the process to exit; its exit code, or -1 on time-out (the process is left running).
  int waitExit(std::chrono::milliseconds timeout);
  // Standard error captured so far.
  std::string errorOutput() const;

private:
  pid_t child = -1;
  std::string stderrPath;
  int exitCode = -2;
};

// One client connection speaking the line protocol.
class LineClient {
public:
  // Connects, retrying until the socket accepts or the time-out passes.
  explicit LineClient(const std::string& socketPath,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd >= 0; }
  void sendLine(const std::string& line);
  void sendRaw(const std::string& bytes);
  // The next line (without newline); empty on time-out or a closed connection.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends a request and returns the reply whose "id" matches, keeping event lines it passes in
  // events(). Empty on time-out.
  std::string request(const std::string& line, int id,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The reply whose "id" matches, to a request sent before; as request() from there on.
  std::string reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads lines until an event line containing `needle` arrives (also looks at events() first).
  std::string waitEvent(const std::string& needle,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<std::string>& events() { return eventLines; }
  // Reads and drops at most maxBytes that have arrived (a slow reader); false once the connection
  // is closed.
  bool dropSome(size_t maxBytes);
  // Reads and drops whatever arrives until the server closes the connection; false on time-out.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Every byte not read yet, up to the server's closing of the connection or the time-out.
  std::string readUntilClosed(std::chrono::milliseconds timeout);
  void close();
  // Shuts down the sending side only: the server sees the end of the requests, replies still come.
  void closeSending();

private:
  int fd = -1;
  std::string pending;
  std::vector<std::string> eventLines;
};

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the program with the arguments (no shell) and collects its output.
CommandResult runProgram(const std::vector<std::string>& args);

// What /proc says about the program's processes and threads.
// Processes whose parent is `parent`, zombies included.
std::vector<pid_t> childProcessesOf(pid_t parent);
// The state letter of a process ('S' sleeping, 'T' stopped, 'Z' zombie, ...); 0 when none exists.
char processState(pid_t pid);
// A process's or thread's name (what the kernel keeps of it, at most 15 characters).
std::string processName(pid_t pid);
// Each open descriptor of a process with what it refers to ("pipe:[...]", a path, "socket:[...]").
std::map<int, std::string> openDescriptors(pid_t pid);
// Each thread of a process: its name and its scheduling policy (SCHED_OTHER, SCHED_FIFO, ...).
std::vector<std::pair<std::string, int>> threadPolicies(pid_t pid);
// Threads of this process that carry `name`, and the times they went to sleep of their own accord
// (the kernel's voluntary context switches, summed): how often a waiting thread was woken.
int32_t threadsNamed(const std::string& name);
int64_t voluntarySwitchesOf(const std::string& name);
// Whether a thread of this process is given real-time scheduling when it asks (tried on a thread of
// its own, which then ends).
bool realtimeSchedulingAllowed();

} // namespace ku::test
