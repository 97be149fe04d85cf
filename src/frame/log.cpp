#include "frame/log.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/async_logger.h>
#include <spdlog/details/periodic_worker.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace talent::frame::log {
namespace {

// Writes lines into the stream's stdio buffer and leaves flushing to the
// logger (in batches, at once for errors, or every line). spdlog's own stdout
// and stderr sinks flush on every line: a system call per request on the
// console channel.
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

// Reached by the writer once it has written everything queued before the
// mark: how Shutdown learns that the queue is out.
class MarkSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return reached_cv_.wait_for(lock, bound, [this] { return reached_; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    {
      std::lock_guard lock(mu_);
      reached_ = true;
    }
    reached_cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex mu_;
  std::condition_variable reached_cv_;
  bool reached_ = false;
};

thread_local const RequestTag* current_tag = nullptr;

// The front of a standard-log channel: prefixes the current request's id on
// the thread that logs (the writer thread cannot know it) and hands the line
// to the channel's logger of the moment (direct, or queued after Init).
class TaggingLogger final : public spdlog::logger {
 public:
  TaggingLogger(std::string name, const std::shared_ptr<spdlog::logger>& target)
      : spdlog::logger(std::move(name)), target_(target) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const RequestTag* tag = current_tag;
    if (tag == nullptr || tag->id.empty()) {
      target_->log(msg.time, msg.source, msg.level, msg.payload);
      return;
    }
    spdlog::memory_buf_t text;
    text.push_back('[');
    text.append(tag->id.data(), tag->id.data() + tag->id.size());
    text.push_back(']');
    text.push_back(' ');
    text.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    target_->log(msg.time, msg.source, msg.level, spdlog::string_view_t(text.data(), text.size()));
  }
  void flush_() override {}  // the target flushes by its own rules

 private:
  const std::shared_ptr<spdlog::logger>& target_;
};

// A queue of plain lines (the access log, the console channel). Each thread
// that logs appends to a buffer of its own (its lock is taken otherwise only
// by the writer, to swap the buffer out), and one writer thread drains every
// buffer once per flush interval: a request pays for its line and one
// uncontended lock, never for waking the writer (only a buffer past a few
// hundred kilobytes wakes it early). Each line takes a number from one
// counter, and a drain writes the lines of all buffers in that order, so a
// request's line never follows a later request's, however many threads serve
// them. A thread's buffer holds at most `max_lines` lines; past that, its
// oldest lines are dropped and counted. With a flush interval of 0 the writer
// is woken for every line (tests that read the output as it is written).
class LineQueue {
 public:
  LineQueue(FILE* file, size_t max_lines, int flush_ms)
      : file_(Unbuffered(file)),
        max_lines_(std::max<size_t>(max_lines, 1)),
        eager_(flush_ms <= 0),
        interval_(std::chrono::milliseconds(flush_ms <= 0 ? 20 : flush_ms)),
        writer_([this] { Run(); }) {}

  // Writes out what is queued, then joins the writer.
  ~LineQueue() {
    if (writer_.joinable()) {
      Finish(std::chrono::milliseconds::max());
    }
    if (file_ != stdout && file_ != stderr) std::fclose(file_);
  }

  // Writes out what is queued and joins the writer; false when the writer did
  // not get through within `bound` (nobody reads its stream).
  bool Finish(std::chrono::milliseconds bound) {
    std::unique_lock lock(wake_mu_);
    stop_ = true;
    wake_cv_.notify_one();
    if (bound == std::chrono::milliseconds::max()) {
      done_cv_.wait(lock, [this] { return done_; });
    } else if (!done_cv_.wait_for(lock, bound, [this] { return done_; })) {
      return false;
    }
    lock.unlock();
    writer_.join();
    return true;
  }

  // `text` followed by `eol` (empty for text that a later line ends).
  void Push(std::string_view text, std::string_view eol = "\n") {
    Buffer& b = Mine();
    bool full = false;
    {
      std::lock_guard lock(b.mu);
      if (b.open && b.sizes.size() > b.first) {
        // Ends the text this thread left without a line break: one line, one number.
        b.sizes.back() += text.size() + eol.size();
      } else {
        if (b.sizes.size() - b.first >= max_lines_) {
          // Full: the oldest line makes room, as in the standard log's queue.
          ++b.dropped;
          DropOldest(b);
        }
        if (b.text.empty() && b.text.capacity() < b.spare.capacity()) b.text.swap(b.spare);
        b.sizes.push_back(text.size() + eol.size());
        b.seqs.push_back(next_seq_++);
      }
      b.text.append(text).append(eol);
      b.open = eol.empty();
      // A long burst (a list writing a line per row) is drained before its
      // interval, so a thread's buffer stays a few hundred kilobytes and keeps
      // its storage instead of growing anew after every drain.
      full = b.text.size() - b.head >= kDrainBytes;
    }
    if (eager_ || (full && !pending_.exchange(true))) {
      pending_ = true;
      wake_cv_.notify_one();
    }
  }

  uint64_t dropped() {
    std::lock_guard lock(buffers_mu_);
    uint64_t n = 0;
    for (const auto& b : buffers_) {
      std::lock_guard buffer_lock(b->mu);
      n += b->dropped;
    }
    return n;
  }

 private:
  // Text a thread's buffer holds before the writer is woken for it; storage up
  // to four times this is handed back to the thread after a drain.
  static constexpr size_t kDrainBytes = 256 * 1024;

  struct Buffer {
    std::mutex mu;
    std::string text;            // lines waiting from `head` on
    std::string spare;           // empty; storage of a drained text, for reuse
    size_t head = 0;             // start of the oldest line kept
    std::vector<size_t> sizes;   // size of each line from `first` on
    std::vector<uint64_t> seqs;  // and its number in the order of logging
    size_t first = 0;
    bool open = false;  // the last line waits for the text that ends it
    uint64_t dropped = 0;
  };

  // A drain hands the stream its whole text at once: the stream's own
  // buffer would only split that into a system call every few kilobytes.
  static FILE* Unbuffered(FILE* file) {
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
  }

  // Writes `parts` in order with as few system calls as the kernel takes
  // (IOV_MAX parts each), going on after a partial write. A failing stream
  // loses the rest of this drain, as a failed fwrite would.
  void WriteAll(const std::vector<std::string_view>& parts) {
    const int fd = ::fileno(file_);
    std::vector<iovec> iov;
    size_t next = 0;
    while (next < parts.size() || !iov.empty()) {
      while (iov.size() < static_cast<size_t>(IOV_MAX) && next < parts.size()) {
        const std::string_view part = parts[next++];
        if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
      }
      if (iov.empty()) break;
      const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      // Drops what went out, keeping the rest of a part written in part.
      auto left = static_cast<size_t>(n);
      size_t done = 0;
      while (done < iov.size() && left >= iov[done].iov_len) left -= iov[done++].iov_len;
      if (done < iov.size()) {
        iov[done].iov_base = static_cast<char*>(iov[done].iov_base) + left;
        iov[done].iov_len -= left;
      }
      iov.erase(iov.begin(), iov.begin() + static_cast<ptrdiff_t>(done));
    }
  }

  // Under the buffer's lock.
  static void DropOldest(Buffer& b) {
    b.head += b.sizes[b.first++];
    if (b.head > b.text.size() / 2) {
      b.text.erase(0, b.head);
      b.head = 0;
    }
    if (b.first > b.sizes.size() / 2) {
      const auto kept = static_cast<ptrdiff_t>(b.first);
      b.sizes.erase(b.sizes.begin(), b.sizes.begin() + kept);
      b.seqs.erase(b.seqs.begin(), b.seqs.begin() + kept);
      b.first = 0;
    }
  }

  Buffer& Mine() {
    // A thread finds its buffer of each queue once; ids are never reused, so
    // an entry of a queue since destroyed is never matched again.
    struct Entry {
      uint64_t queue;
      Buffer* buffer;
    };
    thread_local std::vector<Entry> mine;
    for (const Entry& e : mine) {
      if (e.queue == id_) return *e.buffer;
    }
    auto b = std::make_unique<Buffer>();
    Buffer* buffer = b.get();
    {
      std::lock_guard lock(buffers_mu_);
      buffers_.push_back(std::move(b));
    }
    mine.push_back({id_, buffer});
    return *buffer;
  }

  // Writes every line numbered before the drain began, in number order. A
  // line numbered later may already sit in a buffer swapped out here: it is
  // kept for the next drain, so no drain writes a line ahead of an earlier
  // one still in a buffer. The last drain (`all`) writes everything.
  void Drain(bool all) {
    const uint64_t cut = all ? UINT64_MAX : next_seq_.load();
    struct Taken {
      Buffer* buffer;
      std::string text;
      size_t head;
      std::vector<size_t> sizes;
      std::vector<uint64_t> seqs;
      size_t first;
    };
    std::vector<Taken> out;
    {
      std::lock_guard lock(buffers_mu_);
      for (auto& b : buffers_) {
        Taken t{b.get(), {}, 0, {}, {}, 0};
        {
          std::lock_guard buffer_lock(b->mu);
          if (b->sizes.size() == b->first) continue;
          t.text.swap(b->text);
          t.head = std::exchange(b->head, 0);
          t.sizes.swap(b->sizes);
          t.seqs.swap(b->seqs);
          t.first = std::exchange(b->first, 0);
        }
        out.push_back(std::move(t));
      }
    }
    if (out.empty() && carried_.empty()) return;
    if (out.size() == 1 && carried_.empty() && out.front().seqs.back() < cut) {
      const Taken& t = out.front();  // one thread logged: its text as it is
      std::fwrite(t.text.data() + t.head, 1, t.text.size() - t.head, file_);
    } else {
      struct Line {
        uint64_t seq;
        std::string_view text;
      };
      std::vector<Line> lines;
      for (const Carried& c : carried_) lines.push_back({c.seq, c.text});
      for (const Taken& t : out) {
        size_t at = t.head;
        for (size_t k = t.first; k < t.sizes.size(); ++k) {
          lines.push_back({t.seqs[k], std::string_view(t.text).substr(at, t.sizes[k])});
          at += t.sizes[k];
        }
      }
      std::sort(lines.begin(), lines.end(),
                [](const Line& a, const Line& b) { return a.seq < b.seq; });
      // The lines go out from where they lie, many to a system call.
      std::vector<Carried> later;
      std::vector<std::string_view> ready;
      ready.reserve(lines.size());
      for (const Line& line : lines) {
        if (line.seq < cut) {
          ready.push_back(line.text);
        } else {
          later.push_back({line.seq, std::string(line.text)});
        }
      }
      WriteAll(ready);
      carried_ = std::move(later);
    }
    std::fflush(file_);
    for (auto& t : out) {
      if (t.text.capacity() > 4 * kDrainBytes) continue;
      t.text.clear();
      std::lock_guard buffer_lock(t.buffer->mu);
      if (t.buffer->spare.capacity() < t.text.capacity()) t.buffer->spare.swap(t.text);
    }
  }

  void Run() {
    for (;;) {
      bool stop = false;
      {
        std::unique_lock lock(wake_mu_);
        // Woken per line only in the eager mode, otherwise by a full buffer; a
        // missed wake-up costs one interval.
        wake_cv_.wait_for(lock, interval_, [this] { return stop_ || pending_; });
        pending_ = false;
        stop = stop_;
      }
      Drain(stop);
      if (stop) break;
    }
    std::lock_guard lock(wake_mu_);
    done_ = true;
    done_cv_.notify_all();
  }

  static inline std::atomic<uint64_t> next_id_{1};
  const uint64_t id_ = next_id_++;
  FILE* file_;
  const size_t max_lines_;
  const bool eager_;
  const std::chrono::milliseconds interval_;
  std::mutex buffers_mu_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::condition_variable done_cv_;
  bool stop_ = false;
  bool done_ = false;
  std::atomic<bool> pending_{false};
  // The number the next line takes.
  std::atomic<uint64_t> next_seq_{0};
  // Lines a drain took but did not write yet (the writer's own).
  struct Carried {
    uint64_t seq;
    std::string text;
  };
  std::vector<Carried> carried_;
  std::thread writer_;  // last: starts once everything it reads exists
};

enum Channel { kStd, kServer, kConsole, kConsoleRaw, kDefault, kChannels };

struct Logs {
  Logs() {
    struct Format {
      const char* name;
      FILE* file;
      const char* pattern;
      const char* eol;
    };
    const std::array<Format, kChannels> formats{{
        {"std", stderr, "%Y-%m-%d %H:%M:%S %v", "\n"},
        {"server", stderr, "%Y-%m-%d %H:%M:%S.%e [ERRO] %v", "\n"},
        {"console", stdout, "%v", "\n"},
        {"console-raw", stdout, "%v", ""},
        // Libraries that log through spdlog's default logger land on the standard log.
        {"default", stderr, "%Y-%m-%d %H:%M:%S %v", "\n"},
    }};
    for (size_t i = 0; i < formats.size(); ++i) {
      // One sink per channel (a sink holds its channel's line format); stdio's
      // own lock keeps lines of channels on one stream whole.
      auto sink = std::make_shared<BufferedFileSink>(formats[i].file);
      sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
          formats[i].pattern, spdlog::pattern_time_type::local, formats[i].eol));
      sinks[i] = sink;
      // Until Init (a start-up failure) and after Shutdown, lines are written
      // at once by the thread that logs them.
      direct[i] = std::make_shared<spdlog::logger>(formats[i].name, sink);
      direct[i]->flush_on(spdlog::level::trace);
    }
    current = direct;
    for (auto i : {kStd, kServer, kDefault}) {
      tagged[i] = std::make_shared<TaggingLogger>(formats[i].name, current[i]);
    }
    spdlog::set_default_logger(tagged[kDefault]);
  }

  std::array<std::shared_ptr<spdlog::sinks::sink>, kChannels> sinks;
  std::array<std::shared_ptr<spdlog::logger>, kChannels> direct;
  // Replaced only by Init and Shutdown, while no other thread logs.
  std::array<std::shared_ptr<spdlog::logger>, kChannels> current;
  // Fronts of the standard-log channels, each bound to its slot of `current`.
  std::array<std::shared_ptr<spdlog::logger>, kChannels> tagged;
  std::shared_ptr<spdlog::details::thread_pool> writer;
  // The access log: its own queue and writer, its own file.
  std::unique_ptr<LineQueue> access;
  // The console channel after Init: a line per request, so it must not wake
  // a writer per line as the standard log's queue does.
  std::unique_ptr<LineQueue> console;
  // Reports dropped lines every second and flushes batches.
  std::unique_ptr<spdlog::details::periodic_worker> ticker;
  int flush_every_ticks = 0;  // 0: every line is flushed by the writer
  int ticks = 0;
  size_t reported = 0;  // dropped lines already reported
};

Logs& L() {
  static Logs logs;
  return logs;
}

uint64_t DroppedNow(Logs& l) {
  return (l.writer ? l.writer->overrun_counter() : 0) + (l.console ? l.console->dropped() : 0);
}

void ReportDropped(Logs& l) {
  const size_t dropped = DroppedNow(l);
  if (dropped <= l.reported) return;
  l.current[kStd]->warn("log queue full: {} line(s) dropped", dropped - l.reported);
  l.reported = dropped;
}

void Tick(Logs& l) {
  ReportDropped(l);
  if (l.flush_every_ticks > 0 && ++l.ticks >= l.flush_every_ticks) {
    l.ticks = 0;
    for (auto& logger : l.current) logger->flush();  // queued like a line
  }
}

}  // namespace

void Init(int flush_interval_ms, size_t queue_lines) {
  Logs& l = L();
  if (l.writer) return;
  // stderr is unbuffered by default; lines gather until the next flush.
  if (flush_interval_ms > 0) std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  // One writer thread: lines of every channel leave in the order they were logged.
  l.writer = std::make_shared<spdlog::details::thread_pool>(std::max<size_t>(queue_lines, 1), 1);
  for (size_t i = 0; i < l.current.size(); ++i) {
    auto logger = std::make_shared<spdlog::async_logger>(
        l.direct[i]->name(), l.sinks[i], l.writer, spdlog::async_overflow_policy::overrun_oldest);
    logger->flush_on(flush_interval_ms > 0 ? spdlog::level::err : spdlog::level::trace);
    l.current[i] = std::move(logger);
  }
  l.console = std::make_unique<LineQueue>(stdout, queue_lines, flush_interval_ms);
  l.reported = 0;  // the new queues count from zero
  l.flush_every_ticks = flush_interval_ms > 0 ? std::max(1, flush_interval_ms / 1000) : 0;
  l.ticker = std::make_unique<spdlog::details::periodic_worker>([&l] { Tick(l); },
                                                                std::chrono::seconds(1));
}

bool Shutdown(std::chrono::milliseconds bound) {
  Logs& l = L();
  if (!l.writer) {
    for (auto& logger : l.current) logger->flush();
    return true;
  }
  l.ticker.reset();
  ReportDropped(l);
  for (auto& logger : l.current) logger->flush();
  auto mark = std::make_shared<MarkSink>();
  auto marker = std::make_shared<spdlog::async_logger>(
      "mark", mark, l.writer, spdlog::async_overflow_policy::overrun_oldest);
  marker->info("");
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (!mark->WaitFor(bound)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!l.console->Finish(std::max(left, std::chrono::milliseconds(0)))) return false;
  l.console.reset();
  l.current = l.direct;
  l.writer.reset();  // ends and joins the writer thread
  l.access.reset();  // writes out what is queued, then joins its writer
  return true;
}

void Console(std::string_view line) {
  Logs& l = L();
  if (l.console) {
    l.console->Push(line);
  } else {
    l.direct[kConsole]->info("{}", line);
  }
}

void ConsoleRaw(std::string_view text) {
  Logs& l = L();
  if (l.console) {
    l.console->Push(text, "");
  } else {
    l.direct[kConsoleRaw]->info("{}", text);
  }
}

spdlog::logger& Std() { return *L().tagged[kStd]; }

spdlog::logger& Server() { return *L().tagged[kServer]; }

TagScope::TagScope(const RequestTag* tag) : saved_(current_tag) { current_tag = tag; }
TagScope::~TagScope() { current_tag = saved_; }

bool InitAccess(const std::string& path, size_t queue_lines, int flush_interval_ms,
                std::string& error) {
  Logs& l = L();
  if (path.empty() || l.access) return true;
  FILE* file = path == "-" ? stdout : std::fopen(path.c_str(), "ae");
  if (file == nullptr) {
    error = "cannot open the access log " + path + ": " + std::strerror(errno);
    return false;
  }
  l.access = std::make_unique<LineQueue>(file, queue_lines, flush_interval_ms);
  return true;
}

bool AccessOn() { return L().access != nullptr; }

void Access(std::string_view line) {
  if (auto& a = L().access) a->Push(line);
}

uint64_t AccessDropped() {
  auto& a = L().access;
  return a ? a->dropped() : 0;
}

uint64_t Dropped() { return DroppedNow(L()); }

}  // namespace talent::frame::log
