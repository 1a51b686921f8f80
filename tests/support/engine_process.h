#pragma once
// Runs the real ostrel-audio program for integration tests: as a socket server with a line
// client, or as a one-shot command line.

#include <chrono>
#include <string>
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

  EngineProcess(const std::string& socketPath, const std::vector<std::string>& extraArgs,
                Stderr stderrMode = Stderr::kCaptured);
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
  void close();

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

} // namespace ku::test
