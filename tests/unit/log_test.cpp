#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/log.h"

namespace talent::frame::log {
namespace {

// Runs `body` with descriptor `fd` (standard output or error) sent to a file
// and returns what was written to it.
std::string Captured(int fd, const std::function<void()>& body) {
  FILE* stream = fd == STDOUT_FILENO ? stdout : stderr;
  std::fflush(stream);
  char path[] = "/tmp/talent-log-test-XXXXXX";
  const int file = mkstemp(path);
  EXPECT_GE(file, 0);
  const int saved = dup(fd);
  dup2(file, fd);
  body();
  std::fflush(stream);
  dup2(saved, fd);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

std::string CapturedStdout(const std::function<void()>& body) {
  return Captured(STDOUT_FILENO, body);
}

constexpr size_t kQueue = 16;
constexpr int kThreads = 3;

TEST(LogConsole, ShutdownWritesEachThreadsLinesInOrderAndCountsWhatAFullBufferDropped) {
  uint64_t dropped = 0;
  bool out = false;
  std::string text;
  const std::string errors = Captured(STDERR_FILENO, [&] {
    text = CapturedStdout([&] {
      // An interval longer than the test: only Shutdown writes the lines out.
      Init(600000, kQueue);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
          // Thread t logs 2*t lines more than its buffer holds.
          for (size_t i = 0; i < kQueue + 2 * t; ++i) {
            Console("t" + std::to_string(t) + " " + std::to_string(i));
          }
        });
      }
      for (auto& th : threads) th.join();
      dropped = Dropped();
      out = Shutdown(std::chrono::seconds(5));
    });
  });
  EXPECT_TRUE(out);
  EXPECT_EQ(dropped, 0u + 2u + 4u);
  EXPECT_NE(errors.find("log queue full: 6 line(s) dropped"), std::string::npos) << errors;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.size() > 3 && line[0] == 't' && line[1] >= '0' && line[1] < '0' + kThreads)
        << line;
    seen[line[1] - '0'].push_back(line.substr(3));
  }
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> expected;
    // The newest kQueue lines: a full buffer drops its oldest.
    for (size_t i = 2 * t; i < kQueue + 2 * t; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
}

// A thread writing a long burst (a list's line per row) has its lines written
// out before the flush interval, so its buffer stays small; nothing is lost.
TEST(LogConsole, ALongBurstIsWrittenBeforeTheInterval) {
  constexpr size_t kLines = 400;
  const std::string filler(1000, 'x');
  bool early = false;
  std::string text;
  // Run after a test that dropped lines: the new queues report only their own.
  const std::string errors = Captured(STDERR_FILENO, [&] {
    text = CapturedStdout([&] {
      Init(600000, 8192);
      std::thread([&] {
        for (size_t i = 0; i < kLines; ++i) Console(std::to_string(i) + " " + filler);
      }).join();
      for (int i = 0; i < 500 && !early; ++i) {
        struct stat st {};
        early = fstat(STDOUT_FILENO, &st) == 0 && st.st_size > 0;
        if (!early) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(Shutdown(std::chrono::seconds(5)));
    });
  });
  EXPECT_TRUE(early) << "nothing written within 5 s of the burst";
  EXPECT_EQ(errors.find("dropped"), std::string::npos) << errors;
  std::istringstream lines(text);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    ASSERT_EQ(line, std::to_string(n) + " " + filler);
  }
  EXPECT_EQ(n, kLines);
}

}  // namespace
}  // namespace talent::frame::log
