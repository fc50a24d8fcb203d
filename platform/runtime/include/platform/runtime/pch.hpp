#pragma once
// Precompiled header for targets that use the runtime helpers. The helper headers need
// <boost/asio/awaitable.hpp> (their coroutine return type); this adds the pieces most users
// co_await on (timers, co_spawn, awaitable operators) so each translation unit does not parse
// them again. Use it through the PCH argument of tessiv_library / tessiv_tests:
//   PCH <platform/runtime/pch.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
