// A bare client of the MariaDB driver, for scripts/bench.sh: THREADS threads,
// each with a connection of its own, run one prepared read per round trip,
// blocking, and do nothing else. What that costs this process per statement
// is the least any client of the server pays for a statement on this machine
// (the same driver, the same loopback, no HTTP, no Redis, no coroutines); the
// bench prints it beside the routes, with the server's cost of the same
// statements.
//
//   driver_floor HOST PORT USER DATABASE THREADS SECONDS MYSQLD_PID SQL PARAM
//
// The password is read from TALENT_DB_PASSWORD. SQL has one parameter, bound
// as text to PARAM. After a warm-up second it prints
//   FLOOR statements seconds client_us_per_statement server_us_per_statement
// with the CPU of this process (getrusage) and of MYSQLD_PID (/proc) over the
// measured seconds.
#include <sys/resource.h>
#include <unistd.h>

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Args {
  std::string host, user, database, sql, param, password;
  unsigned port = 0;
  int threads = 0;
  int seconds = 0;
  long mysqld = 0;
};

double ProcessCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// utime + stime of another process, in µs.
double OtherCpuUs(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces, are counted from ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

enum Phase { kWarm, kMeasure, kStop };

// One connection's loop; returns false (after saying why) if it could not run.
bool Client(const Args& a, const std::atomic<int>& phase, std::atomic<long>& counted) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, a.host.c_str(), a.user.c_str(), a.password.c_str(), a.database.c_str(),
                          a.port, nullptr, 0)) {
    std::fprintf(stderr, "driver_floor: connect: %s\n", mysql_error(m));
    mysql_close(m);
    return false;
  }
  MYSQL_STMT* st = mysql_stmt_init(m);
  bool ok = mysql_stmt_prepare(st, a.sql.c_str(), a.sql.size()) == 0;
  MYSQL_BIND param{};
  unsigned long length = a.param.size();
  param.buffer_type = MYSQL_TYPE_STRING;
  param.buffer = const_cast<char*>(a.param.data());
  param.buffer_length = length;
  param.length = &length;
  ok = ok && mysql_stmt_bind_param(st, &param) == 0;
  long mine = 0;
  while (ok && phase.load(std::memory_order_relaxed) != kStop) {
    ok = mysql_stmt_execute(st) == 0 && mysql_stmt_store_result(st) == 0;
    while (ok && mysql_stmt_fetch(st) == 0) {
    }
    mysql_stmt_free_result(st);
    if (phase.load(std::memory_order_relaxed) == kMeasure) ++mine;
  }
  if (!ok) std::fprintf(stderr, "driver_floor: statement: %s\n", mysql_stmt_error(st));
  counted += mine;
  mysql_stmt_close(st);
  mysql_close(m);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr,
                 "usage: driver_floor HOST PORT USER DATABASE THREADS SECONDS MYSQLD_PID SQL "
                 "PARAM\n");
    return 2;
  }
  Args a;
  a.host = argv[1];
  a.port = static_cast<unsigned>(std::atoi(argv[2]));
  a.user = argv[3];
  a.database = argv[4];
  a.threads = std::atoi(argv[5]);
  a.seconds = std::atoi(argv[6]);
  a.mysqld = std::atol(argv[7]);
  a.sql = argv[8];
  a.param = argv[9];
  if (const char* p = std::getenv("TALENT_DB_PASSWORD")) a.password = p;
  if (a.threads <= 0 || a.seconds <= 0) return 2;

  mysql_library_init(0, nullptr, nullptr);
  std::atomic<int> phase{kWarm};
  std::atomic<long> counted{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < a.threads; ++i) {
    threads.emplace_back([&] {
      mysql_thread_init();
      if (!Client(a, phase, counted)) failed = true;
      mysql_thread_end();
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double c0 = ProcessCpuUs(), s0 = OtherCpuUs(a.mysqld);
  const auto t0 = std::chrono::steady_clock::now();
  phase = kMeasure;
  std::this_thread::sleep_for(std::chrono::seconds(a.seconds));
  phase = kStop;
  const double c1 = ProcessCpuUs(), s1 = OtherCpuUs(a.mysqld);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& t : threads) t.join();
  mysql_library_end();
  const long n = counted.load();
  if (failed || n == 0) return 1;
  // The few statements that end after the window are counted with it; at
  // tens of thousands a second that is well under one in a thousand.
  std::printf("FLOOR %ld %.2f %.1f %.1f\n", n, took, (c1 - c0) / n, (s1 - s0) / n);
  return 0;
}
