#pragma once

// Asio 1.74's awaitable header uses std::exchange without including <utility>.
#include <utility>

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talent {

// A coroutine of the request path: runs on an I/O thread and suspends at each
// `co_await` of a database, Redis or outgoing HTTP call.
template <class T = void>
using Task = boost::asio::awaitable<T>;

inline constexpr auto kUseTask = boost::asio::use_awaitable;

// Runs one coroutine to completion on `ioc` from a thread that is not running
// it (tests and tools). Other work on `ioc` (a client's armed read) runs too,
// but does not keep this call waiting. Rethrows what the coroutine threw.
inline void RunSync(boost::asio::io_context& ioc, Task<void> task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
}

template <class T>
T RunSync(boost::asio::io_context& ioc, Task<T> task) {
  // Stored through a void coroutine: co_spawn's own completion for a value
  // needs a default-constructible T.
  std::optional<T> out;
  RunSync(ioc, [](Task<T> t, std::optional<T>& o) -> Task<void> {
    o.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

}  // namespace talent
