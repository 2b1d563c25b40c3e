#include "context/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace sarvik::log {
namespace {

constexpr std::array<std::string_view, 5> kTargetNames = {
    "sarvik", "sarvik::context", "sarvik::context::tcpfuncs", "sarvik::context::wsfuncs",
    "sarvik::context::httpfuncs"};

// The level name in capitals, padded to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO "; break;
      case spdlog::level::warn: name = "WARN "; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "ERROR"; break;
      case spdlog::level::off: name = "OFF  "; break;
      case spdlog::level::n_levels: name = "?????"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

struct Loggers {
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink =
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never);
  std::array<std::shared_ptr<spdlog::logger>, kTargetNames.size()> loggers;
  std::atomic<bool> installed{false};

  Loggers() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
    sink->set_formatter(std::move(formatter));
    for (std::size_t i = 0; i < loggers.size(); ++i) {
      // Not registered with spdlog's global registry: a host may use spdlog itself.
      loggers[i] = std::make_shared<spdlog::logger>(std::string(kTargetNames[i]), sink);
      loggers[i]->set_level(spdlog::level::off);
      loggers[i]->flush_on(spdlog::level::trace);
    }
  }
};

Loggers& loggers() {
  static Loggers* instance = new Loggers;  // never destroyed: tasks may log during process exit
  return *instance;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// A target matches a filter item when the item names it or one of its parent modules.
bool matches(std::string_view target, std::string_view item_target) {
  if (!target.starts_with(item_target)) return false;
  return target.size() == item_target.size() || target.substr(item_target.size()).starts_with("::");
}

}  // namespace

spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
  spdlog::level::level_enum level = spdlog::level::err;
  std::size_t best = 0;
  while (!filter.empty()) {
    std::size_t comma = filter.find(',');
    std::string_view item = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare level sets the default; a bare target turns everything on for it.
      if (auto l = parse_level(item)) {
        if (best == 0) level = *l;
      } else if (matches(target, item) && item.size() >= best) {
        level = spdlog::level::trace;
        best = item.size();
      }
      continue;
    }
    std::string_view name = trim(item.substr(0, eq));
    auto l = parse_level(trim(item.substr(eq + 1)));
    if (l && matches(target, name) && name.size() >= best) {
      level = *l;
      best = name.size();
    }
  }
  return level;
}

spdlog::logger& get(Target target) { return *loggers().loggers[static_cast<std::size_t>(target)]; }

bool install() {
  Loggers& l = loggers();
  if (l.installed.exchange(true)) return false;
  const char* style = std::getenv("SARVIK_LOG_STYLE");
  std::string_view s = style ? style : "auto";
  l.sink->set_color_mode(s == "always"  ? spdlog::color_mode::always
                         : s == "never" ? spdlog::color_mode::never
                                        : spdlog::color_mode::automatic);
  const char* filter = std::getenv("SARVIK_LOG");
  for (std::size_t i = 0; i < l.loggers.size(); ++i) {
    l.loggers[i]->set_level(level_for(filter ? filter : "", kTargetNames[i]));
  }
  return true;
}

}  // namespace sarvik::log
