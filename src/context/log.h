#pragma once
// Logging: one logger per target, all writing one line per record to stderr through one shared
// sink, or to a callback of the host's instead. Nothing is written until the first context
// installs the logger.

#include <spdlog/logger.h>

#include <cstdint>
#include <string_view>

namespace sarvik::log {

enum class Target { Sarvik, Context, Tcp, Ws, Http };

spdlog::logger& get(Target target);

// Reads the filter (SARVIK_LOG) and colouring (SARVIK_LOG_STYLE) from the environment and turns
// logging on. Returns false, changing nothing, when a logger was already installed.
bool install();

// Where records go instead of stderr: fn(user, level, target, message) with level 1 Error to
// 5 Trace and both texts NUL-terminated; a null fn means stderr again. Calls never overlap, come
// from whichever thread logs, and have all returned when this returns (so the host may free
// `user` then). The callback must not log (nor call the library): that would wait for itself.
using Callback = void (*)(void* user, std::uint8_t level, const char* target, const char* message);
void set_callback(Callback fn, void* user);

// Sets the filter of every target from a text in SARVIK_LOG's form: at once when the logger is
// installed, and in place of SARVIK_LOG when the first context installs it later.
void set_filter(std::string_view text);

// The level for `target` under a filter text: a level ("info"), comma-separated "target=level"
// items, or both; the longest matching target wins; no match (or an empty filter) means Error.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

// The text the logging facade gives when a second logger is refused.
inline constexpr std::string_view kAlreadyInstalled =
    "attempted to set a logger after the logging system was already initialized";

// One record at `Level`: log::warn(target, "format {}", args...) and the like below.
template <spdlog::level::level_enum Level>
struct AtLevel {
  template <class... Args>
  void operator()(Target t, fmt::format_string<Args...> f, Args&&... args) const {
    get(t).log(Level, f, std::forward<Args>(args)...);
  }
};

inline constexpr AtLevel<spdlog::level::err> error{};
inline constexpr AtLevel<spdlog::level::warn> warn{};
inline constexpr AtLevel<spdlog::level::info> info{};
inline constexpr AtLevel<spdlog::level::debug> debug{};
inline constexpr AtLevel<spdlog::level::trace> trace{};

}  // namespace sarvik::log
