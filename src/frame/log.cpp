#include "frame/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace talent::frame::log {
namespace {

// Writes lines into the stream's stdio buffer and leaves flushing to the
// logger (in batches, or at once for errors). spdlog's own stdout and stderr
// sinks flush on every line: a system call per request on the console channel.
class BufferedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit BufferedFileSink(FILE* file) : file_(file) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  FILE* file_;
};

// One sink per logger (a sink holds its logger's line format); stdio's own
// lock keeps lines of loggers on one stream whole.
std::shared_ptr<spdlog::sinks::sink> StdoutSink() {
  return std::make_shared<BufferedFileSink>(stdout);
}

std::shared_ptr<spdlog::sinks::sink> StderrSink() {
  return std::make_shared<BufferedFileSink>(stderr);
}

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
  static auto logger = Make("console", StdoutSink(), "%v");
  return *logger;
}

spdlog::logger& ConsoleText() {
  static auto logger = Make("console-raw", StdoutSink(), "%v", "");
  return *logger;
}

}  // namespace

void Init(int flush_interval_ms) {
  // stderr is unbuffered by default; lines gather until the next flush.
  if (flush_interval_ms > 0) std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  Std();
  Server();
  ConsoleLine();
  ConsoleText();
  // Libraries that log through spdlog's default logger land on the standard log.
  spdlog::set_default_logger(Make("default", StderrSink(), "%Y-%m-%d %H:%M:%S %v"));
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
  static auto logger = Make("std", StderrSink(), "%Y-%m-%d %H:%M:%S %v");
  return *logger;
}

spdlog::logger& Server() {
  static auto logger = Make("server", StderrSink(), "%Y-%m-%d %H:%M:%S.%e [ERRO] %v");
  return *logger;
}

void Flush() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace talent::frame::log
