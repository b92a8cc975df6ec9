// Bytes as a command line: NUL-separated arguments.
//
// Under libFuzzer every argument goes through Option::Parse of options like
// the daemon's, one of each kind, and every pair of arguments through
// StartWith and RemovePrefix, with their results checked against what they
// promise. Options, the registry, is a process-wide singleton that keeps
// what it parsed, so the whole ParseCommandLine runs only in the corpus
// replay, in a forked child per input (too slow for fuzzing), where a crash,
// a sanitizer report or an accepted invalid configuration fails the replay.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "serving/core/util/option_parser.h"

#ifdef QUARVEL_FUZZ_CORPUS_REPLAY
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using quarvel::serving::Option;
using quarvel::serving::RemovePrefix;
using quarvel::serving::StartWith;

// Enough for every option several times over; more only slows the run.
constexpr size_t kMaxArguments = 16;

std::vector<std::string> SplitArguments(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size && arguments.size() <= kMaxArguments; ++i) {
    if (data[i] == '\0') {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (arguments.size() > kMaxArguments) arguments.pop_back();
  return arguments;
}

void CheckPrefixHelpers(const std::string& text, const std::string& prefix) {
  const bool starts = text.size() >= prefix.size() &&
                      text.compare(0, prefix.size(), prefix) == 0;
  QUARVEL_FUZZ_CHECK(StartWith(text, prefix) == starts, "StartWith");
  std::string rest = text;
  QUARVEL_FUZZ_CHECK(RemovePrefix(&rest, prefix) == starts, "RemovePrefix");
  QUARVEL_FUZZ_CHECK(starts ? prefix + rest == text : rest == text,
                     "RemovePrefix leaves the rest, or the text unchanged");
}

// The targets, set to marks before each argument so that a write shows.
struct Targets {
  int32_t port = 0;
  int32_t device_id = 0;
  std::string model_name;
  bool flag = false;
  float ratio = 0.0f;
};

// Checks one option's Parse against the argument: it takes only
// --name=value, and what it stores is the value converted.
void CheckParse(const Option& option, const std::string& argument,
                const Targets& targets, const Targets& before) {
  std::string consumed = argument;
  const bool taken = option.Parse(&consumed);
  const std::string form = "--" + option.name() + "=";
  if (!StartWith(argument, form)) {
    QUARVEL_FUZZ_CHECK(!taken, "an argument without --name= is not taken");
    return;
  }
  const std::string value = argument.substr(form.size());
  switch (option.kind()) {
    case Option::Kind::kInt32: {
      const int32_t stored =
          option.name() == "port" ? targets.port : targets.device_id;
      const int32_t old =
          option.name() == "port" ? before.port : before.device_id;
      if (!taken) {
        QUARVEL_FUZZ_CHECK(stored == old, "a refused int32 keeps the target");
        break;
      }
      errno = 0;
      char* end = nullptr;
      const long long expected = std::strtoll(value.c_str(), &end, 10);
      QUARVEL_FUZZ_CHECK(end != value.c_str() && errno == 0 &&
                             expected == stored,
                         "an accepted int32 is the value's leading number");
      break;
    }
    case Option::Kind::kString:
      QUARVEL_FUZZ_CHECK(taken && targets.model_name == value,
                         "a string takes the value as it is");
      break;
    case Option::Kind::kBool:
      QUARVEL_FUZZ_CHECK(taken == (value == "true" || value == "false"),
                         "a bool takes exactly true and false");
      QUARVEL_FUZZ_CHECK(targets.flag == (taken ? value == "true" : before.flag),
                         "the bool target");
      break;
    case Option::Kind::kFloat: {
      if (!taken) {
        QUARVEL_FUZZ_CHECK(targets.ratio == before.ratio ||
                               (std::isnan(targets.ratio) &&
                                std::isnan(before.ratio)),
                           "a refused float keeps the target");
        break;
      }
      char* end = nullptr;
      const float expected = std::strtof(value.c_str(), &end);
      QUARVEL_FUZZ_CHECK(end != value.c_str() &&
                             (expected == targets.ratio ||
                              (std::isnan(expected) &&
                               std::isnan(targets.ratio))),
                         "an accepted float is the value's leading number");
      break;
    }
  }
}

#ifdef QUARVEL_FUZZ_CORPUS_REPLAY
// The daemon's own parse of the arguments, in a child, since the registry
// keeps what it parsed. The child exits 0 when the command line was
// accepted and valid, 3 when it was refused, 4 when it was accepted but the
// configuration breaks the checks the daemon relies on; a sanitizer report
// exits 1.
void CheckFullParse(const std::vector<std::string>& arguments) {
  const pid_t child = fork();
  QUARVEL_FUZZ_CHECK(child >= 0, "fork");
  if (child == 0) {
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    static char program[] = "quarvel-serving";
    argv.push_back(program);
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    auto& options = quarvel::serving::Options::Instance();
    if (options.ParseCommandLine(static_cast<int>(argv.size() - 1),
                                 argv.data()) !=
        quarvel::serving::ParseOutcome::kValid) {
      _exit(3);
    }
    const auto parsed = options.arguments();
    const bool valid = !parsed->model_name.empty() &&
                       !parsed->model_path.empty() && parsed->port >= 1 &&
                       parsed->port <= 65535 && parsed->device_id >= 0 &&
                       parsed->device_id <= 7;
    _exit(valid ? 0 : 4);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    QUARVEL_FUZZ_CHECK(errno == EINTR, "waitpid");
  }
  QUARVEL_FUZZ_CHECK(WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                           WEXITSTATUS(status) == 3),
                     "ParseCommandLine in a child");
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser prints its diagnostics and usage to standard output; a run
  // of millions of inputs must not.
  static const bool quiet = (std::cout.rdbuf(nullptr), true);
  (void)quiet;

  const std::vector<std::string> arguments = SplitArguments(data, size);
  for (const std::string& text : arguments) {
    for (const std::string& prefix : arguments) {
      CheckPrefixHelpers(text, prefix);
    }
  }

  // The daemon's options, plus a bool and a float (kinds the registry
  // supports but does not use yet), one named as a prefix of another.
  Targets targets;
  const std::vector<Option> options = {
      Option("port", &targets.port, ""),
      Option("device_id", &targets.device_id, ""),
      Option("model_name", &targets.model_name, ""),
      Option("model", &targets.flag, ""),
      Option("ratio", &targets.ratio, ""),
  };
  for (const std::string& argument : arguments) {
    for (const Option& option : options) {
      targets.port = -12345;
      targets.device_id = -12345;
      targets.model_name = "mark";
      targets.flag = false;
      targets.ratio = -0.5f;
      const Targets before = targets;
      CheckParse(option, argument, targets, before);
    }
  }

#ifdef QUARVEL_FUZZ_CORPUS_REPLAY
  CheckFullParse(arguments);
#endif
  return 0;
}
