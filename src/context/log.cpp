/*
 * Routes the records of a fixed set of named loggers through one shared sink, which hands each
 * record to the host's callback or, with none set, to stderr. Every logger starts switched off;
 * install() takes effect once, sets the colour mode and gives each logger its level through
 * level_for. A filter set from code is kept and wins over the environment, whether it comes before
 * or after install(). The callback is independent of both and can be swapped at any time. Levels
 * are tested in the loggers, so the sink sees only records that passed.
 */
#include "context/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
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

// The order must follow the Target enum, because get() uses the enum value as an index. The names
// also act as module paths in filters, so "sarvik" covers all of them.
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
  // pattern_formatter copies its custom flags through clone(); the flag holds no state, so a fresh
  // one is equivalent.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The host's scale runs opposite to spdlog's, where trace is the lowest value, so a cast would not
// do. Critical shares 1 with error because the host has no level above it.
std::uint8_t level_number(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return 5;
    case spdlog::level::debug: return 4;
    case spdlog::level::info: return 3;
    case spdlog::level::warn: return 2;
    case spdlog::level::err:
    case spdlog::level::critical:
    case spdlog::level::off:
    case spdlog::level::n_levels: return 1;
  }
  return 1;
}

// The one sink of every logger: each record goes to the host's callback when one is set, to
// stderr otherwise. The mutex is held across the callback, so that replacing the callback waits
// for a call in progress.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  DispatchSink()
      : stderr_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never)) {}

  // The host gets the bare payload without the stderr pattern. Both text pointers refer to buffers
  // that the next record overwrites, so they are good only during the call.
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    if (fn_ == nullptr) {
      stderr_->log(msg);
      return;
    }
    // spdlog's name and payload are views without a terminating NUL, so they are copied into
    // strings before c_str() is taken.
    target_.assign(msg.logger_name.data(), msg.logger_name.size());
    message_.assign(msg.payload.data(), msg.payload.size());
    // The host reads a C string: a NUL inside the message would cut it short.
    std::replace(message_.begin(), message_.end(), '\0', '?');
    fn_(user_, level_number(msg.level), target_.c_str(), message_.c_str());
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    if (fn_ == nullptr) stderr_->flush();
  }
  // Formatting concerns stderr alone, and that sink has its own lock, so mutex_ is not taken here.
  void set_pattern(const std::string& pattern) override { stderr_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    stderr_->set_formatter(std::move(formatter));
  }

  // Both fields change under one lock, so a record never meets a new function with the old user
  // pointer.
  void set_callback(Callback fn, void* user) {
    std::lock_guard lock(mutex_);
    fn_ = fn;
    user_ = user;
  }
  void set_color_mode(spdlog::color_mode mode) { stderr_->set_color_mode(mode); }

 private:
  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> stderr_;
  Callback fn_ = nullptr;
  void* user_ = nullptr;
  std::string target_;   // reused buffers, under the mutex
  std::string message_;
};

struct Loggers {
  std::shared_ptr<DispatchSink> sink = std::make_shared<DispatchSink>();
  std::array<std::shared_ptr<spdlog::logger>, kTargetNames.size()> loggers;
  std::atomic<bool> installed{false};
  // The filter set from code, which takes the place of SARVIK_LOG; under filter_mutex.
  std::mutex filter_mutex;
  // Optional, because an empty text is a filter too: it displaces SARVIK_LOG and leaves every
  // target at Error.
  std::optional<std::string> code_filter;

  Loggers() {
    // UTC, because the pattern ends the time with a literal Z.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be added before set_pattern, which resolves '*' while compiling the pattern.
    // Only the level stands between the colour marks.
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
    sink->set_formatter(std::move(formatter));
    for (std::size_t i = 0; i < loggers.size(); ++i) {
      // Not registered with spdlog's global registry: a host may use spdlog itself.
      loggers[i] = std::make_shared<spdlog::logger>(std::string(kTargetNames[i]), sink);
      loggers[i]->set_level(spdlog::level::off);
      // Flushes after each record, so that an abrupt exit does not lose lines already logged.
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

// Ignores case. An empty result is no error by itself: level_for then tries a bare item as a
// target name.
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
  // The rest must begin a new path segment: "sarvik::con" does not match "sarvik::context", since
  // "text" is left over.
  return target.size() == item_target.size() || target.substr(item_target.size()).starts_with("::");
}

void apply_filter(Loggers& l, std::string_view filter);

}  // namespace

// `best` is the length of the longest matching name so far, 0 for none. With
// "info,sarvik::context=debug", the target sarvik::context::tcpfuncs first gets info, then debug
// with best 15, while plain sarvik stays at info.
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
        // A default never overrides a matched target, wherever it stands: "sarvik=debug,info"
        // leaves sarvik at debug.
        if (best == 0) level = *l;
      } else if (matches(target, item) && item.size() >= best) {
        level = spdlog::level::trace;
        best = item.size();
      }
      continue;
    }
    std::string_view name = trim(item.substr(0, eq));
    auto l = parse_level(trim(item.substr(eq + 1)));
    // An item with an unknown level is skipped whole. Because of >=, the later of two equally long
    // names wins.
    if (l && matches(target, name) && name.size() >= best) {
      level = *l;
      best = name.size();
    }
  }
  return level;
}

namespace {

void apply_filter(Loggers& l, std::string_view filter) {
  for (std::size_t i = 0; i < l.loggers.size(); ++i) {
    l.loggers[i]->set_level(level_for(filter, kTargetNames[i]));
  }
}

}  // namespace

spdlog::logger& get(Target target) { return *loggers().loggers[static_cast<std::size_t>(target)]; }

bool install() {
  Loggers& l = loggers();
  // The atomic exchange lets just one of several concurrent callers go on.
  if (l.installed.exchange(true)) return false;
  const char* style = std::getenv("SARVIK_LOG_STYLE");
  std::string_view s = style ? style : "auto";
  l.sink->set_color_mode(s == "always"  ? spdlog::color_mode::always
                         : s == "never" ? spdlog::color_mode::never
                                        : spdlog::color_mode::automatic);
  // A set_filter call that slips in after the exchange applies its text itself; reading
  // code_filter under the lock then applies the same text again, so the environment cannot undo
  // it.
  std::lock_guard lock(l.filter_mutex);
  const char* env = std::getenv("SARVIK_LOG");
  apply_filter(l, l.code_filter ? *l.code_filter : std::string_view(env ? env : ""));
  return true;
}

void set_callback(Callback fn, void* user) { loggers().sink->set_callback(fn, user); }

void set_filter(std::string_view text) {
  Loggers& l = loggers();
  std::lock_guard lock(l.filter_mutex);
  l.code_filter.emplace(text);
  if (l.installed.load()) apply_filter(l, text);
}

}  // namespace sarvik::log
