#include "db/connection.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/server_errors.h"

namespace talent::db {
namespace net = boost::asio;
namespace {

// Strict mode makes out-of-range and truncated values fail instead of being
// stored silently; SYSTEM keeps DATETIME/NOW() in the host's local time.
//
// The server also ends a statement once its caller's deadline has passed: a
// caller that stopped waiting must not leave its statement holding the
// connection (and a database thread) on the server, for example in a lock
// wait behind another client's transaction. A lock wait ends a little
// earlier with its own error, so the caller usually sees why.
std::string InitCommand(const MysqlConfig& config) {
  std::string sql =
      "SET SESSION sql_mode='STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION', time_zone='SYSTEM'";
  if (config.query_timeout_ms > 0) {
    const int ms = config.query_timeout_ms;
    sql += ", max_statement_time=" + std::to_string(ms / 1000) + "." +
           fmt::format("{:03d}", ms % 1000);
    // Whole seconds, at least one, below the deadline where the deadline allows.
    const int lock_wait_s = std::max(1, (ms - 1) / 1000);
    sql += ", innodb_lock_wait_timeout=" + std::to_string(lock_wait_s);
  }
  return sql;
}

void InitLibraryOnce() {
  // mysql_library_init is not thread-safe; mysql_init would call it lazily
  // from whichever thread opens the first connection. Connector/C 3.3 needs
  // no per-thread setup: mysql_thread_init/mysql_thread_end are no-ops there.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::string FormatError(unsigned code, const char* sqlstate, const char* message) {
  std::string text = "Error " + std::to_string(code) + " (";
  text += sqlstate != nullptr && *sqlstate != '\0' ? sqlstate : "HY000";
  text += "): ";
  text += message != nullptr ? message : "";
  return text;
}

// How one result column is fetched and turned into a Value.
enum class ColKind { kInt, kUint, kDouble, kFloat, kDecimal, kBits, kDateTime, kText };

ColKind KindOf(const MYSQL_FIELD& field) {
  const bool is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return is_unsigned ? ColKind::kUint : ColKind::kInt;
    case MYSQL_TYPE_FLOAT:
      return ColKind::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return ColKind::kDouble;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColKind::kDecimal;
    case MYSQL_TYPE_BIT:
      return ColKind::kBits;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColKind::kDateTime;
    default:
      return ColKind::kText;
  }
}

// Output storage of one result column; MYSQL_BIND points into it, so the
// vector holding these must not reallocate after binding.
struct ColumnBuffer {
  ColKind kind = ColKind::kText;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  float f = 0;
  MYSQL_TIME time{};
  std::vector<char> text;
};

// The columns of a statement's last result and the buffers they are fetched
// into, reused while the statement keeps returning the same columns: its
// rows share the names, and the bindings point into `cols` (which is only
// resized when the columns change, and then bound anew).
struct ResultShape {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<ColumnBuffer> cols;
  std::vector<MYSQL_BIND> binds;
};

}  // namespace

struct Connection::Statement {
  std::string sql;
  std::unique_ptr<st_mysql_stmt, StatementCloser> stmt;
  unsigned long param_count = 0;
  ResultShape shape;
};

struct Connection::ParamBuffers {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

void Connection::StatementCloser::operator()(st_mysql_stmt* stmt) const { mysql_stmt_close(stmt); }

Result<std::unique_ptr<Connection>> Connection::Create(const MysqlConfig& config) {
  InitLibraryOnce();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) {
    return Error{FormatError(CR_OUT_OF_MEMORY, "HY000", "cannot allocate a connection handle"),
                 CR_OUT_OF_MEMORY, ErrorKind::kUnavailable};
  }
  const my_bool reconnect = 0;
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Off: a reconnect inside a call would swap the socket under its waits.
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
  const std::string init_command = InitCommand(config);
  mysql_options(mysql, MYSQL_INIT_COMMAND, init_command.c_str());
  return std::unique_ptr<Connection>(new Connection(mysql, config));
}

Result<std::unique_ptr<Connection>> Connection::Open(const MysqlConfig& config) {
  auto created = Create(config);
  if (!created.ok()) return created.error();
  Connection& c = **created;
  if (Status st = c.Blocking(c.AsyncConnect(), 0); !st.ok()) return st.error();
  return std::move(created.value());
}

Connection::Connection(st_mysql* mysql, const MysqlConfig& config)
    : mysql_(mysql),
      cache_size_(static_cast<size_t>(std::max(1, config.statement_cache_size))),
      connect_timeout_ms_(std::max(1, config.connect_timeout_s) * 1000),
      read_timeout_ms_(std::max(1, config.read_timeout_s) * 1000),
      host_(config.host),
      user_(config.user),
      password_(config.password),
      database_(config.database),
      port_(static_cast<unsigned int>(config.port)),
      param_buffers_(std::make_unique<ParamBuffers>()),
      last_used_(std::chrono::steady_clock::now()) {}

template <class T>
T Connection::Blocking(Task<T> call, int bound_ms) {
  net::io_context ioc;
  if (bound_ms > 0) {
    GiveUpAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms));
  }
  T out = RunSync(ioc, std::move(call));
  ClearGiveUp();
  Detach();
  return out;
}

bool Connection::Attach(const net::any_io_executor& ex, int fd) {
  const void* ctx = &net::query(ex, net::execution::context);
  if (fd != driver_fd_) Forget();
  if (socket_ && attached_to_ != ctx) Detach();
  if (socket_) return true;
  if (own_fd_ < 0) {
    // Asio waits on a descriptor of our own for the driver's socket: the
    // driver closes its number itself (at once on a lost link), and the
    // number can come back for another socket before Asio lets go of it.
    own_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own_fd_ < 0) {
      spdlog::warn("mysql connection: no descriptor to wait on: {}", std::strerror(errno));
      return false;
    }
    driver_fd_ = fd;
  }
  socket_.emplace(ex, own_fd_);
  give_up_timer_.emplace(ex);
  attached_to_ = ctx;
  return true;
}

void Connection::Detach() {
  // Our descriptor stays open for the next thread's registration.
  if (socket_) (void)socket_->release();
  socket_.reset();
  give_up_timer_.reset();
  give_up_armed_ = false;
  attached_to_ = nullptr;
}

void Connection::Forget() {
  Detach();
  if (own_fd_ >= 0) ::close(own_fd_);
  own_fd_ = -1;
  driver_fd_ = -1;
}

void Connection::GiveUpAt(std::chrono::steady_clock::time_point at) {
  if (give_up_at_ && *give_up_at_ <= at) return;
  give_up_at_ = at;
  if (waiting_) ArmGiveUp();
}

void Connection::ClearGiveUp() {
  give_up_at_.reset();
  gave_up_ = false;
  ++give_up_generation_;
  if (give_up_armed_ && give_up_timer_) give_up_timer_->cancel();
  give_up_armed_ = false;
}

void Connection::ArmGiveUp() {
  if (!give_up_timer_ || !give_up_at_) return;
  const uint64_t generation = ++give_up_generation_;
  give_up_armed_ = true;
  give_up_timer_->expires_at(*give_up_at_);
  // An expiry already queued may run after the connection is gone: `this` is
  // touched only while it lives, and only for the wait it was armed for.
  give_up_timer_->async_wait([this, alive = alive_, generation](boost::system::error_code ec) {
    if (ec || !*alive || generation != give_up_generation_) return;
    gave_up_ = true;
    if (socket_) socket_->cancel();
  });
}

Task<int> Connection::Wait(int status) {
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  const bool write = (status & MYSQL_WAIT_WRITE) != 0;
  const bool io = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) != 0;
  if (fd < 0 || !io) co_return MYSQL_WAIT_TIMEOUT;
  if (give_up_at_ && std::chrono::steady_clock::now() >= *give_up_at_) co_return MYSQL_WAIT_TIMEOUT;
  // Without a descriptor to wait on, the call fails as one that timed out.
  if (!Attach(co_await net::this_coro::executor, fd)) co_return MYSQL_WAIT_TIMEOUT;
  if (give_up_at_) ArmGiveUp();
  boost::system::error_code ec;
  waiting_ = true;
  const auto what =
      write ? net::posix::stream_descriptor::wait_write : net::posix::stream_descriptor::wait_read;
  co_await socket_->async_wait(what, net::redirect_error(kUseTask, ec));
  waiting_ = false;
  if (gave_up_) {
    gave_up_ = false;
    unanswered_ = true;
    give_up_armed_ = false;
    co_return MYSQL_WAIT_TIMEOUT;
  }
  if (give_up_armed_) {
    ++give_up_generation_;
    give_up_timer_->cancel();
    give_up_armed_ = false;
  }
  // Once waited for in writing, Asio keeps the socket registered for it, and
  // every later wait for an answer re-arms it and wakes at once for a socket
  // that is writable. Registered anew at the next wait, it waits for reads
  // alone (a connect always waits in writing).
  if (write) Detach();
  co_return write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
}

template <class R, class H, class... A>
Task<R> Connection::Drive(int (*start)(R*, H*, A...), int (*cont)(R*, H*, int), H* handle,
                          std::type_identity_t<A>... args) {
  R ret{};
  int status = start(&ret, handle, args...);
  while (status != 0) {
    const int ready = co_await Wait(status);
    status = cont(&ret, handle, ready);
  }
  co_return ret;
}

Task<Status> Connection::AsyncConnect() {
  // Bounded by the connect time-out, or earlier by the caller's give-up.
  GiveUpAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_timeout_ms_));
  // CLIENT_FOUND_ROWS: affected rows count the rows an UPDATE matched, so an
  // update that rewrites equal values still reports its row.
  MYSQL* ret = co_await Drive(mysql_real_connect_start, mysql_real_connect_cont, mysql_,
                              host_.c_str(), user_.c_str(), password_.c_str(),
                              database_.empty() ? nullptr : database_.c_str(), port_, nullptr,
                              CLIENT_FOUND_ROWS);
  ClearGiveUp();
  if (ret == nullptr) {
    // Nothing was sent; a node that is not ready may refuse already here.
    const unsigned code = mysql_errno(mysql_);
    const ErrorKind kind = ServerErrorKind(code) == ErrorKind::kNodeNotReady
                               ? ErrorKind::kNodeNotReady
                               : ErrorKind::kUnavailable;
    Break(Error{FormatError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)),
                static_cast<int>(code), kind});
    co_return broken_error_;
  }
  last_used_ = std::chrono::steady_clock::now();
  co_return Status::Ok();
}

Connection::~Connection() {
  *alive_ = false;
  Forget();
  // Closing the link first invalidates the statement handles, so closing them
  // afterwards only frees memory: no COM_STMT_CLOSE per statement, and no
  // writes to a dead socket when the connection is broken. The server drops a
  // session's statements when the session ends.
  mysql_close(mysql_);
  cache_.clear();
  lru_.clear();
}

void Connection::Break(Error error) {
  broken_ = true;
  broken_error_ = std::move(error);
  // The driver may have closed its socket already: ours goes too, so the
  // link is closed now and not when the connection is dropped.
  Forget();
}

Error Connection::Fail(unsigned code, const char* sqlstate, const char* message) {
  Error error{FormatError(code, sqlstate, message), static_cast<int>(code), ServerErrorKind(code)};
  if (IsLinkFailure(code)) {
    if (error.kind != ErrorKind::kNodeNotReady) error.kind = link_failure_;
    if (!broken_) {
      Break(error);
      spdlog::warn("mysql connection dropped: {}", error.text);
    }
  }
  return error;
}

Error Connection::NotSent() const {
  Error error = broken_error_;
  error.kind = ErrorKind::kLinkDown;
  return error;
}

Error Connection::StmtError(st_mysql_stmt* stmt) {
  return Fail(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Error Connection::ConnError() {
  return Fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

void Connection::Evict(const std::string& sql) {
  const auto it = cache_.find(sql);
  if (it == cache_.end()) return;
  const auto pos = it->second;
  cache_.erase(it);
  lru_.erase(pos);
}

Connection::Statement* Connection::Cached(const std::string& sql) {
  const auto it = cache_.find(sql);
  if (it == cache_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->get();
}

Task<Result<Connection::Statement*>> Connection::Prepare(const std::string& sql) {
  MYSQL_STMT* raw = mysql_stmt_init(mysql_);
  if (raw == nullptr) co_return ConnError();
  auto entry = std::make_unique<Statement>();
  entry->sql = sql;
  entry->stmt.reset(raw);
  // Lets text columns be fetched into buffers sized by their longest value.
  const my_bool update_max_length = 1;
  mysql_stmt_attr_set(raw, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  const int rc = co_await Drive(mysql_stmt_prepare_start, mysql_stmt_prepare_cont, raw, sql.data(),
                                sql.size());
  if (rc != 0) co_return StmtError(raw);
  entry->param_count = mysql_stmt_param_count(raw);

  lru_.push_front(std::move(entry));
  cache_[lru_.front()->sql] = lru_.begin();
  while (lru_.size() > cache_size_) {
    cache_.erase(lru_.back()->sql);
    lru_.pop_back();  // closes the statement on the server
  }
  co_return lru_.front().get();
}

namespace {

// True when `shape` was built for these columns: same count, names and kinds.
bool SameColumns(const ResultShape& shape, const MYSQL_FIELD* fields, unsigned int count) {
  if (!shape.names || shape.names->size() != count) return false;
  for (unsigned int c = 0; c < count; ++c) {
    if (shape.cols[c].kind != KindOf(fields[c]) ||
        (*shape.names)[c] != std::string_view(fields[c].name, fields[c].name_length)) {
      return false;
    }
  }
  return true;
}

void BuildShape(ResultShape& shape, const MYSQL_FIELD* fields, unsigned int count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (unsigned int c = 0; c < count; ++c)
    names.emplace_back(fields[c].name, fields[c].name_length);
  shape.names = std::make_shared<const std::vector<std::string>>(std::move(names));
  shape.cols.assign(count, ColumnBuffer{});
  shape.binds.assign(count, MYSQL_BIND{});
  for (unsigned int c = 0; c < count; ++c) {
    ColumnBuffer& col = shape.cols[c];
    MYSQL_BIND& b = shape.binds[c];
    std::memset(&b, 0, sizeof b);
    col.kind = KindOf(fields[c]);
    b.length = &col.length;
    b.is_null = &col.is_null;
    b.error = &col.error;
    switch (col.kind) {
      case ColKind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &col.i;
        break;
      case ColKind::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = 1;
        b.buffer = &col.u;
        break;
      case ColKind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &col.d;
        break;
      case ColKind::kFloat:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &col.f;
        break;
      case ColKind::kDateTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &col.time;
        break;
      case ColKind::kDecimal:
      case ColKind::kBits:
      case ColKind::kText:
        b.buffer_type = MYSQL_TYPE_STRING;
        break;
    }
  }
}

// A text buffer kept between results up to this size; a larger one is
// given back once a result needs less.
constexpr size_t kKeptTextBuffer = 64 * 1024;

// Fetches a stored result into rows; false when the fetch breaks off (the
// statement handle then holds the error). The columns' names and buffers
// come from `shape`, rebuilt only when the columns differ from its own.
bool FetchRows(MYSQL_STMT* stmt, ResultShape& shape, Rows& rows) {
  // The statement's own column descriptions, filled by the execute and
  // their longest values by the store (STMT_ATTR_UPDATE_MAX_LENGTH): read
  // in place rather than copied out by mysql_stmt_result_metadata.
  const unsigned int count = mysql_stmt_field_count(stmt);
  const MYSQL_FIELD* fields = stmt->fields;
  if (count > 0 && fields == nullptr) return false;
  if (!SameColumns(shape, fields, count)) BuildShape(shape, fields, count);

  for (unsigned int c = 0; c < count; ++c) {
    ColumnBuffer& col = shape.cols[c];
    if (col.kind != ColKind::kDecimal && col.kind != ColKind::kBits && col.kind != ColKind::kText) {
      continue;
    }
    const size_t want = std::max<size_t>(fields[c].max_length, 16);
    if (col.text.size() < want) {
      col.text.resize(want);
    } else if (col.text.size() > kKeptTextBuffer && want <= kKeptTextBuffer) {
      std::vector<char>(want).swap(col.text);
    }
    MYSQL_BIND& b = shape.binds[c];
    b.buffer = col.text.data();
    b.buffer_length = col.text.size();
  }
  if (count > 0 && mysql_stmt_bind_result(stmt, shape.binds.data()) != 0) return false;
  std::vector<ColumnBuffer>& cols = shape.cols;
  const std::shared_ptr<const std::vector<std::string>>& names = shape.names;

  rows.reserve(rows.size() + mysql_stmt_num_rows(stmt));
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return false;
    std::vector<Value> values;
    values.reserve(count);
    for (unsigned int c = 0; c < count; ++c) {
      ColumnBuffer& col = cols[c];
      if (col.is_null) {
        values.emplace_back(Null{});
        continue;
      }
      switch (col.kind) {
        case ColKind::kInt:
          values.emplace_back(col.i);
          continue;
        case ColKind::kUint:
          values.emplace_back(col.u);
          continue;
        case ColKind::kDouble:
          values.emplace_back(col.d);
          continue;
        case ColKind::kFloat: {
          // Via the float's shortest text, so FLOAT 1.1 reads as 1.1 rather
          // than 1.100000023841858.
          char buf[32];
          const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, col.f);
          double d = col.f;
          if (ec == std::errc()) std::from_chars(buf, end, d);
          values.emplace_back(d);
          continue;
        }
        case ColKind::kDateTime:
          values.emplace_back(
              DateTime{static_cast<int>(col.time.year), static_cast<int>(col.time.month),
                       static_cast<int>(col.time.day), static_cast<int>(col.time.hour),
                       static_cast<int>(col.time.minute), static_cast<int>(col.time.second)});
          continue;
        case ColKind::kDecimal:
        case ColKind::kBits:
        case ColKind::kText:
          break;
      }
      std::string text;
      if (col.length <= col.text.size()) {
        text.assign(col.text.data(), col.length);
      } else {
        // Longer than the buffer (max_length not reported): fetch it whole.
        text.resize(col.length);
        MYSQL_BIND whole;
        std::memset(&whole, 0, sizeof whole);
        unsigned long length = 0;
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = text.data();
        whole.buffer_length = text.size();
        whole.length = &length;
        if (mysql_stmt_fetch_column(stmt, &whole, c, 0) != 0) return false;
        text.resize(std::min<size_t>(length, text.size()));
      }
      if (col.kind == ColKind::kDecimal) {
        double d = 0;
        std::from_chars(text.data(), text.data() + text.size(), d);
        values.emplace_back(d);
      } else if (col.kind == ColKind::kBits) {
        uint64_t bits = 0;
        for (const char ch : text) bits = (bits << 8) | static_cast<unsigned char>(ch);
        values.emplace_back(bits);
      } else {
        values.emplace_back(std::move(text));
      }
    }
    rows.emplace_back(names, std::move(values));
  }
  return true;
}

}  // namespace

template <class R>
Task<Result<R>> Connection::Run(const std::string& sql, const std::vector<Value>& params) {
  link_failure_ = ErrorKind::kLinkDown;
  if (broken_) co_return NotSent();
  Statement* st = Cached(sql);
  if (st == nullptr) {
    auto prepared = co_await Prepare(sql);
    if (!prepared.ok()) co_return prepared.error();
    st = prepared.value();
  }
  MYSQL_STMT* stmt = st->stmt.get();
  if (params.size() != st->param_count) {
    co_return Error{"statement expects " + std::to_string(st->param_count) + " parameters, got " +
                    std::to_string(params.size())};
  }

  // Input bindings point straight into `params`; the library only reads them,
  // and only while it sends the statement (before the first wait), so the
  // connection's buffers serve every statement in turn.
  ParamBuffers& pb = *param_buffers_;
  pb.binds.resize(params.size());
  pb.times.resize(params.size());
  pb.lengths.resize(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = pb.binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = params[i];
    if (std::holds_alternative<Null>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* iv = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(iv);
    } else if (const auto* uv = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(uv);
      b.is_unsigned = 1;
    } else if (const auto* dv = std::get_if<double>(&v)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(dv);
    } else if (const auto* sv = std::get_if<std::string>(&v)) {
      pb.lengths[i] = sv->size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(sv->data());
      b.buffer_length = sv->size();
      b.length = &pb.lengths[i];
    } else if (const auto* tv = std::get_if<DateTime>(&v)) {
      MYSQL_TIME& t = pb.times[i];
      std::memset(&t, 0, sizeof t);
      t.year = static_cast<unsigned int>(tv->year);
      t.month = static_cast<unsigned int>(tv->month);
      t.day = static_cast<unsigned int>(tv->day);
      t.hour = static_cast<unsigned int>(tv->hour);
      t.minute = static_cast<unsigned int>(tv->minute);
      t.second = static_cast<unsigned int>(tv->second);
      t.time_type = MYSQL_TIMESTAMP_DATETIME;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &t;
    }
  }
  if (!pb.binds.empty() && mysql_stmt_bind_param(stmt, pb.binds.data()) != 0) {
    co_return StmtError(stmt);
  }

  last_used_ = std::chrono::steady_clock::now();
  // Sending and the first read happen before any wait: a link that fails
  // there was closed by the server while the connection sat idle (a restart,
  // a kill), so the statement never reached a live session (kLinkDown). This
  // is the check for a closed peer, made by the read that sees it. Once it
  // waits, the server may be running it.
  link_failure_ = ErrorKind::kLinkDown;
  int rc = 0;
  for (int status = mysql_stmt_execute_start(&rc, stmt); status != 0;) {
    link_failure_ = ErrorKind::kLinkLost;
    const int ready = co_await Wait(status);
    status = mysql_stmt_execute_cont(&rc, stmt, ready);
  }
  if (rc != 0) {
    const Error error = StmtError(stmt);
    // The server forgot or could not re-prepare the statement: prepare anew next time.
    if (IsForgottenStatement(static_cast<unsigned>(error.code))) Evict(sql);
    co_return error;
  }
  R out{};
  if constexpr (std::is_same_v<R, ExecResult>) {
    out.affected_rows = mysql_stmt_affected_rows(stmt);
    out.insert_id = mysql_stmt_insert_id(stmt);
  }
  if (mysql_stmt_field_count(stmt) > 0) {
    for (int status = mysql_stmt_store_result_start(&rc, stmt); status != 0;) {
      const int ready = co_await Wait(status);
      status = mysql_stmt_store_result_cont(&rc, stmt, ready);
    }
    if (rc != 0) co_return StmtError(stmt);
    // The result is stored: fetching and freeing it read no socket.
    if constexpr (std::is_same_v<R, Rows>) {
      if (!FetchRows(stmt, st->shape, out)) {
        const Error error = mysql_stmt_errno(stmt) != 0
                                ? StmtError(stmt)
                                : Error{"cannot read the result of the statement"};
        mysql_stmt_free_result(stmt);
        co_return error;
      }
    }
    mysql_stmt_free_result(stmt);
  }
  last_used_ = std::chrono::steady_clock::now();
  co_return out;
}

Task<Result<Rows>> Connection::AsyncQuery(const std::string& sql,
                                          const std::vector<Value>& params) {
  return Run<Rows>(sql, params);
}

Task<Result<ExecResult>> Connection::AsyncExec(const std::string& sql,
                                               const std::vector<Value>& params) {
  return Run<ExecResult>(sql, params);
}

Result<Rows> Connection::Query(const std::string& sql, const std::vector<Value>& params) {
  return Blocking(AsyncQuery(sql, params), read_timeout_ms_);
}

Result<ExecResult> Connection::Exec(const std::string& sql, const std::vector<Value>& params) {
  return Blocking(AsyncExec(sql, params), read_timeout_ms_);
}

Status Connection::Begin() { return Blocking(AsyncBegin(), read_timeout_ms_); }
Status Connection::Commit() { return Blocking(AsyncCommit(), read_timeout_ms_); }
Status Connection::Rollback() { return Blocking(AsyncRollback(), read_timeout_ms_); }

Task<Status> Connection::AsyncSimple(const char* sql, ErrorKind lost) {
  if (broken_) co_return NotSent();
  link_failure_ = lost;
  const int rc =
      co_await Drive(mysql_real_query_start, mysql_real_query_cont, mysql_, sql, std::strlen(sql));
  if (rc != 0) co_return ConnError();
  if (mysql_field_count(mysql_) > 0) {
    mysql_free_result(co_await Drive(mysql_store_result_start, mysql_store_result_cont, mysql_));
  }
  last_used_ = std::chrono::steady_clock::now();
  co_return Status::Ok();
}

bool Connection::InTransaction() const {
  unsigned int status = 0;
  if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

bool Connection::Ping() { return Blocking(AsyncPing(), read_timeout_ms_); }

Task<bool> Connection::AsyncPing() {
  if (broken_) co_return false;
  const int rc = co_await Drive(mysql_ping_start, mysql_ping_cont, mysql_);
  if (rc != 0) {
    Error error = ConnError();
    // Any failed ping means the link cannot be trusted.
    if (!broken_) Break(std::move(error));
    co_return false;
  }
  last_used_ = std::chrono::steady_clock::now();
  co_return true;
}

}  // namespace talent::db
