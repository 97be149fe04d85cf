/*
 * Runs a helper server as a child process and drives it over HTTP. Start forks, executes the
 * binary and reads the port from the first line on the child's stdout; Stop ends and reaps the
 * child. The two share pid_ and port_, which hold -1 and 0 while nothing runs. Reset, Override and
 * Calls all go through Control, which builds its URL from port_, so Start must have succeeded
 * first.
 */
#include "standin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>

namespace talent::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);

// Reads the first line the child prints, waiting at most until `deadline`.
std::string ReadFirstLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // Recomputed on each pass, so signals and partial reads cannot stretch the total wait. The
    // cast cuts fractions: 0.4 ms left counts as 0 and throws. The check below also keeps negative
    // values, which poll takes as no time limit, from reaching it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("stand-in did not report its port in time");
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, which can arrive because Start closed the parent's copy of the write
    // end before reading.
    if (n <= 0) {
      throw std::runtime_error("stand-in exited before reporting its port");
    }
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// Turns a call with a result into a void coroutine that can be spawned detached. `out` must
// outlive it; while `out` is empty the call has not finished.
Task<void> StoreInto(Task<Result<clients::HttpResponse>> call,
                     std::optional<Result<clients::HttpResponse>>* out) {
  out->emplace(co_await std::move(call));
}

}  // namespace

StandinProcess::~StandinProcess() { Stop(); }

void StandinProcess::Start(const std::string& binary) {
  if (pid_ > 0) return;
  int fds[2];
  // The flag closes both pipe ends at exec, but the copy that dup2 puts on stdout does not inherit
  // it and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. The stand-in must not
    // outlive a test binary that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come, so a changed parent
    // id ends the child here.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    char* const argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--port"),
                          const_cast<char*>("0"), nullptr};
    ::execv(binary.c_str(), argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  // Set before the read, so that Stop can end the child when ReadFirstLine throws.
  pid_ = pid;
  std::string line;
  try {
    line = ReadFirstLine(fds[0], std::chrono::steady_clock::now() + kStartTimeout);
  } catch (...) {
    ::close(fds[0]);
    Stop();
    throw;
  }
  // The stand-in prints nothing else on stdout, so its end of the pipe can go.
  ::close(fds[0]);
  static constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (!line.starts_with(kPrefix)) {
    Stop();
    throw std::runtime_error("unexpected first line from stand-in: " + line);
  }
  port_ = std::stoi(line.substr(kPrefix.size()));
}

void StandinProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this reset a second Stop could signal a reused process id, and Start would return
  // early.
  pid_ = -1;
  port_ = 0;
}

std::string StandinProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json StandinProcess::Control(const std::string& method, const std::string& path,
                                       const std::string& body) const {
  // Generous: tests may send bodies of many megabytes to a loaded machine.
  const clients::HttpClientConfig cfg{.connect_timeout_ms = 5000, .total_timeout_ms = 60000};
  const std::string url = base_url() + path;
  // A client of its own: control calls must not share connections or slots
  // with the client under test.
  boost::asio::io_context ioc;
  clients::HttpClient http(ioc);
  std::optional<Result<clients::HttpResponse>> answer;
  boost::asio::co_spawn(ioc,
                        StoreInto(method == "GET" ? http.Get(url, cfg)
                                                  : http.Post(url, "application/json", body, cfg),
                                  &answer),
                        boost::asio::detached);
  // Ends once the answer is there, instead of waiting for other work left in ioc as run() would.
  while (!answer && ioc.run_one() > 0) {
  }
  if (!answer) {
    throw std::runtime_error("stand-in " + path + ": control call did not finish");
  }
  const Result<clients::HttpResponse>& r = *answer;
  if (!r.ok()) {
    throw std::runtime_error("stand-in " + path + ": " + r.error().text);
  }
  if (r->status != 200 || r->body_incomplete) {
    throw std::runtime_error("stand-in " + path + ": status " + std::to_string(r->status) + " " +
                             r->body);
  }
  return nlohmann::json::parse(r->body);
}

void StandinProcess::Reset() const { Control("POST", "/__control/reset", "{}"); }

void StandinProcess::Override(const nlohmann::json& answer) const {
  Control("POST", "/__control/override", answer.dump());
}

nlohmann::json StandinProcess::Calls() const { return Control("GET", "/__control/calls", ""); }

}  // namespace talent::testing
