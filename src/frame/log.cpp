#include "frame/log.h"

#include <algorithm>
#include <chrono>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace talent::frame::log {
namespace {

std::shared_ptr<spdlog::logger> Make(const std::string& name,
                                     std::shared_ptr<spdlog::sinks::sink> sink,
                                     const std::string& pattern, const std::string& eol = "\n") {
  if (auto existing = spdlog::get(name)) return existing;
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, eol));
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  // Lines are flushed in batches (see Init); an error is flushed at once.
  logger->flush_on(spdlog::level::err);
  spdlog::register_logger(logger);
  return logger;
}

spdlog::logger& ConsoleLine() {
  static auto logger = Make("console", std::make_shared<spdlog::sinks::stdout_sink_mt>(), "%v");
  return *logger;
}

spdlog::logger& ConsoleText() {
  static auto logger =
      Make("console-raw", std::make_shared<spdlog::sinks::stdout_sink_mt>(), "%v", "");
  return *logger;
}

}  // namespace

void Init(int flush_interval_ms) {
  Std();
  Server();
  ConsoleLine();
  ConsoleText();
  // Libraries that log through spdlog's default logger land on the standard log.
  spdlog::set_default_logger(
      Make("default", std::make_shared<spdlog::sinks::stderr_sink_mt>(), "%Y-%m-%d %H:%M:%S %v"));
  if (flush_interval_ms <= 0) {
    spdlog::apply_all(
        [](const std::shared_ptr<spdlog::logger>& l) { l->flush_on(spdlog::level::trace); });
  } else {
    spdlog::flush_every(std::chrono::seconds(std::max(1, flush_interval_ms / 1000)));
  }
}

void Console(std::string_view line) { ConsoleLine().info("{}", line); }

void ConsoleRaw(std::string_view text) { ConsoleText().info("{}", text); }

spdlog::logger& Std() {
  static auto logger =
      Make("std", std::make_shared<spdlog::sinks::stderr_sink_mt>(), "%Y-%m-%d %H:%M:%S %v");
  return *logger;
}

spdlog::logger& Server() {
  static auto logger = Make("server", std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                            "%Y-%m-%d %H:%M:%S.%e [ERRO] %v");
  return *logger;
}

void Flush() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace talent::frame::log
