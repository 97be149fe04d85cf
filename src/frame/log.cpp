#include "frame/log.h"

#include <cstdio>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace talent::frame::log {
namespace {

std::mutex console_mu;

std::shared_ptr<spdlog::logger> MakeStderr(const std::string& name, const std::string& pattern) {
  auto existing = spdlog::get(name);
  if (existing) return existing;
  auto logger = spdlog::stderr_logger_mt(name);
  logger->set_pattern(pattern);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

void Init() {
  Std();
  Server();
}

void Console(std::string_view line) {
  std::lock_guard lock(console_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ConsoleRaw(std::string_view text) {
  std::lock_guard lock(console_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

spdlog::logger& Std() {
  static auto logger = MakeStderr("std", "%Y-%m-%d %H:%M:%S %v");
  return *logger;
}

spdlog::logger& Server() {
  static auto logger = MakeStderr("server", "%Y-%m-%d %H:%M:%S.%e [ERRO] %v");
  return *logger;
}

}  // namespace talent::frame::log
