#pragma once
// The coroutine return type of the runtime helpers, named without parsing Asio.
//
// Headers whose types plain threads use as well (the channel and its wait list) declare their
// coroutines as `Awaitable<T, P>`, where `P` is one of the enclosing template's own parameters:
// the type then only has to be complete where such a coroutine is used, and whoever co_awaits one
// has <boost/asio/awaitable.hpp> already, for the return type of their own coroutine. Outside a
// template, `P` is left out.

#if defined(BOOST_ASIO_USE_TS_EXECUTOR_AS_DEFAULT)
#error "the runtime helpers expect Asio's own any_io_executor class"
#endif

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace platform::runtime {

namespace detail {
template <typename>
struct DefaultExecutor {
  using type = boost::asio::any_io_executor;
};
}  // namespace detail

// boost::asio::awaitable<T> (checked where the runtime is compiled).
template <typename T, typename P = void>
using Awaitable = boost::asio::awaitable<T, typename detail::DefaultExecutor<P>::type>;

}  // namespace platform::runtime
