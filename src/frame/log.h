#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

// The service's three log channels: plain console lines on standard output,
// the standard log on standard error (each line stamped with date and time),
// and the server's error logger. No channel ever receives a secret, a login
// token or a session key.
//
// After Init, a line is only queued by the thread that logs it, so a slow or
// stuck reader of the output holds no request. The standard log and the
// server's logger share one queue, written out by one writer thread in the
// order the lines were logged; when it is full the oldest waiting lines are
// dropped. The console channel (a line per request) is queued like the access
// log: each thread appends to a buffer of its own, which a writer drains once
// per flush interval without being woken per line. Lines leave in the order
// they were logged, whichever threads logged them. A thread's buffer holds
// at most `queue_lines` lines; past that its oldest lines are dropped. The
// standard log reports how many lines of all channels were dropped.
namespace talent::frame::log {

// Lines are flushed every `flush_interval_ms` and at once for errors; 0 or
// less flushes every line (tests that read the output as it is written). At
// most `queue_lines` lines wait for the standard log's writer, and as many
// console lines per thread.
void Init(int flush_interval_ms = 1000, size_t queue_lines = 8192);
// At exit: writes out what is queued and ends the writers. False when they
// did not get through within `bound` (nobody reads their stream); the
// process then has to leave without waiting for them.
bool Shutdown(std::chrono::milliseconds bound);

// A plain line on standard output, followed by a line break.
void Console(std::string_view line);
// Text on standard output without a line break.
void ConsoleRaw(std::string_view text);

// The access log: one line per request, on a writer thread and bounded queue
// of its own (so its drops are its own count). `path` is a file (appended to)
// or "-" for standard output; empty leaves it off. Called before Init, whose
// batches it shares. False, with `error`, when the file cannot be opened.
bool InitAccess(const std::string& path, size_t queue_lines, int flush_interval_ms,
                std::string& error);
bool AccessOn();
void Access(std::string_view line);
// Access-log lines dropped because the queue was full.
uint64_t AccessDropped();
// Lines of the standard log and the console dropped because their queue was full.
uint64_t Dropped();

// The request whose code runs on this thread. The server sets it around
// every resumption of a request's coroutines, so lines of the standard log
// written on its behalf carry its id, whichever request ran before.
struct RequestTag {
  std::string id;  // empty between requests
};
class TagScope {
 public:
  explicit TagScope(const RequestTag* tag);
  ~TagScope();
  TagScope(const TagScope&) = delete;
  TagScope& operator=(const TagScope&) = delete;

 private:
  const RequestTag* saved_;
};

// The standard log: "2023-05-01 09:30:00 <message>" on standard error;
// "2023-05-01 09:30:00 [<request id>] <message>" for a line of a request.
spdlog::logger& Std();
// The server's logger, used at error level.
spdlog::logger& Server();

}  // namespace talent::frame::log
