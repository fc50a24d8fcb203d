/*
 * Writes one line straight to every sink of the default spdlog logger, with the caller's target as
 * the logger name in the message. Both the logger's level and each sink's level filter it.
 */
#include "vessum/log.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace vessum::log {

void write(spdlog::level::level_enum level, std::string_view target, std::string_view text) {
  auto* logger = spdlog::default_logger_raw();
  if (!logger || !logger->should_log(level)) return;
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), level,
                               spdlog::string_view_t(text.data(), text.size()));
  for (auto& sink : logger->sinks())
    if (sink->should_log(level)) sink->log(msg);
}

}  // namespace vessum::log
