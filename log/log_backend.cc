#include "log_backend.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "fatal_signal_flush.h"
#include "qv_log.h"

namespace quarvel {

static_assert(kSubmoduleCount == 32, "one initial threshold per submodule");

// Constant-initialised, so the thresholds read as info even before any
// constructor runs. The backend sets them from the environment while the
// library loads; nothing writes them after that.
int g_qv_submodule_log_levels[kSubmoduleCount] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

namespace log_internal {
namespace {

// Reset by the fork handler in the child, whose one thread has a new id.
thread_local long long cached_thread_id = 0;

constexpr char kLevelVariable[] = "QUARVEL_LOG_LEVEL";
constexpr char kFormatVariable[] = "QUARVEL_LOG_FORMAT";

// The value of the environment variable `name`; nullopt when it is unset or
// empty, so that `NAME=` clears a setting.
std::optional<std::string_view> ReadSetting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<int> ParseLogLevel(std::string_view value) {
  struct Name {
    std::string_view text;
    int level;
  };
  static constexpr Name kNames[] = {
      {"info", kLogLevelInfo},   {"warning", kLogLevelWarning},
      {"error", kLogLevelError}, {"1", kLogLevelInfo},
      {"2", kLogLevelWarning},   {"3", kLogLevelError},
  };
  for (const Name& name : kNames) {
    if (EqualsIgnoringAsciiCase(value, name.text)) return name.level;
  }
  return std::nullopt;
}

std::optional<LogFormat> ParseLogFormat(std::string_view value) {
  if (EqualsIgnoringAsciiCase(value, "text")) return LogFormat::kText;
  if (EqualsIgnoringAsciiCase(value, "json")) return LogFormat::kJson;
  return std::nullopt;
}

// Configures the library while it loads, before main.
[[maybe_unused]] const LogBackend& kBackendAtLoad = LogBackend::Instance();

}  // namespace

LogBackend& LogBackend::Instance() {
  static LogBackend* const backend = new LogBackend();
  return *backend;
}

long long LogBackend::ThreadId() {
  if (cached_thread_id == 0) cached_thread_id = ::syscall(SYS_gettid);
  return cached_thread_id;
}

// The format comes first so that a report about the level is already written
// in the chosen layout.
LogBackend::LogBackend() : writer_(STDERR_FILENO), pid_(::getpid()) {
  if (const auto setting = ReadSetting(kFormatVariable)) {
    if (const auto format = ParseLogFormat(*setting)) {
      format_ = *format;
    } else {
      ReportIgnoredSetting(kFormatVariable, *setting, "text, json", "text");
    }
  }
  if (const auto setting = ReadSetting(kLevelVariable)) {
    if (const auto level = ParseLogLevel(*setting)) {
      for (int& threshold : g_qv_submodule_log_levels) threshold = *level;
    } else {
      ReportIgnoredSetting(kLevelVariable, *setting,
                           "info, warning, error (any case) or 1-3", "info");
    }
  }
  writer_.set_format(format_);
  std::atexit(StopAtExit);
  FlushOnFatalSignals(FlushAfterFatalSignal);
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

void LogBackend::ReportIgnoredSetting(std::string_view name,
                                      std::string_view value,
                                      std::string_view accepted,
                                      std::string_view kept_default) {
  std::string text = "ignoring ";
  text.append(name).append("=\"").append(value);
  text.append("\": accepted values are ").append(accepted);
  text.append("; using ").append(kept_default);
  writer_.WriteThrough(OwnWarning(text, __LINE__, __func__));
}

std::string LogBackend::OwnWarning(std::string_view text, int line,
                                   const char* function) const {
  const Record record{std::chrono::system_clock::now(),
                      kLogLevelWarning,
                      pid(),
                      ThreadId(),
                      __FILE__,
                      line,
                      function,
                      "log",
                      text};
  std::string formatted;
  AppendRecord(format_, record, &formatted);
  return formatted;
}

void LogBackend::StopAtExit() {
  LogBackend& backend = Instance();
  backend.writer_.Stop();
  const unsigned long long dropped = backend.writer_.dropped_records();
  if (dropped == 0) return;
  // The reader may have stalled for good: the report waits for it briefly.
  backend.writer_.WriteLast(
      backend.OwnWarning(std::to_string(dropped) +
                             " log records were dropped while the process "
                             "stopped: standard error was not being read",
                         __LINE__, __func__),
      std::chrono::milliseconds(100));
}

void LogBackend::FlushAfterFatalSignal() {
  Instance().writer_.FlushAfterFatalSignal();
}

void LogBackend::BeforeFork() { Instance().writer_.BeforeFork(); }

void LogBackend::AfterForkInParent() { Instance().writer_.AfterForkInParent(); }

void LogBackend::AfterForkInChild() {
  LogBackend& backend = Instance();
  backend.pid_.store(::getpid(), std::memory_order_relaxed);
  cached_thread_id = 0;
  backend.writer_.AfterForkInChild();
}

}  // namespace log_internal
}  // namespace quarvel
