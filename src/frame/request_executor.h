#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "frame/log.h"

namespace talent::frame {

// An executor that runs everything of one connection's coroutines with that
// connection's request tag set on the thread (log::TagScope), so a line
// logged anywhere in a request, after any suspension, carries the request's
// id. It forwards every property to the executor it wraps.
template <class Inner>
class TaggedExecutor {
 public:
  TaggedExecutor(Inner inner, const log::RequestTag* tag) noexcept
      : inner_(std::move(inner)), tag_(tag) {}

  template <class P,
            class = std::enable_if_t<boost::asio::can_query<const Inner&, const P&>::value>>
  decltype(auto) query(const P& p) const noexcept {
    return boost::asio::query(inner_, p);
  }
  template <class P,
            class = std::enable_if_t<boost::asio::can_require<const Inner&, const P&>::value>>
  auto require(const P& p) const noexcept {
    using R = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return TaggedExecutor<R>(boost::asio::require(inner_, p), tag_);
  }
  template <class P,
            class = std::enable_if_t<boost::asio::can_prefer<const Inner&, const P&>::value>>
  auto prefer(const P& p) const noexcept {
    using R = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return TaggedExecutor<R>(boost::asio::prefer(inner_, p), tag_);
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([tag = tag_, fn = std::forward<F>(f)]() mutable {
      log::TagScope scope(tag);
      std::move(fn)();
    });
  }

  friend bool operator==(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.tag_ == b.tag_;
  }
  friend bool operator!=(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  const log::RequestTag* tag_;
};

}  // namespace talent::frame
