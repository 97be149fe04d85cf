#pragma once

#include <string_view>

#include <spdlog/spdlog.h>

// The service's three log channels: plain console lines on standard output,
// the standard log on standard error (each line stamped with date and time),
// and the server's error logger. No channel ever receives a secret, a login
// token or a session key.
namespace talent::frame::log {

// Lines are flushed every `flush_interval_ms` and at once for errors; 0 or
// less flushes every line (tests that read the output as it is written).
void Init(int flush_interval_ms = 1000);
// Flushes every channel (at exit).
void Flush();

// A plain line on standard output, followed by a line break.
void Console(std::string_view line);
// Text on standard output without a line break.
void ConsoleRaw(std::string_view text);

// The standard log: "2023-05-01 09:30:00 <message>" on standard error.
spdlog::logger& Std();
// The server's logger, used at error level.
spdlog::logger& Server();

}  // namespace talent::frame::log
