// Command-line options of the daemon: the registry, its parser and the
// validation of the parsed values.
//
// Everything here prints to standard output, one message per line; nothing
// goes through the logging library. Parsing runs on the main thread before
// any other thread exists.
#ifndef QUARVEL_SERVING_CORE_UTIL_OPTION_PARSER_H_
#define QUARVEL_SERVING_CORE_UTIL_OPTION_PARSER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvel {
namespace serving {

// The configuration of one run. Written only while the command line is
// parsed; read-only afterwards.
struct Arguments {
  int32_t port = 5500;
  std::string model_name;
  std::string model_path;
  std::string device_type = "Oribex";
  int32_t device_id = 0;
};

// True when prefix is empty or text begins with it, byte for byte.
bool StartWith(const std::string& text, const std::string& prefix);
// Erases prefix from the front of *text and gives true when StartWith holds;
// otherwise leaves *text unchanged and gives false.
bool RemovePrefix(std::string* text, const std::string& prefix);

// One option of the form --name=value. The target is a field of the
// Arguments record, which outlives the option; exactly one of the four target
// pointers is set, matching kind.
class Option {
 public:
  enum class Kind { kInt32, kBool, kString, kFloat };

  Option(const std::string& name, int32_t* target, const std::string& usage);
  Option(const std::string& name, bool* target, const std::string& usage);
  Option(const std::string& name, std::string* target,
         const std::string& usage);
  Option(const std::string& name, float* target, const std::string& usage);

  // Takes *arg when it has the form --name=value and the value converts,
  // setting the target. *arg is the caller's own copy of one command-line
  // argument and is consumed while it is parsed. Prints "Parse <name> Error
  // for option <value>" when the form matches but the value does not convert
  // (or, for int32 and float, lies outside the type's range); the target then
  // keeps its value.
  bool Parse(std::string* arg) const;

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  const std::string& usage() const { return usage_; }

 private:
  // One per kind, each given the value text left after "--name=".
  bool ParseInt32(const std::string& value) const;
  bool ParseBool(const std::string& value) const;
  bool ParseString(const std::string& value) const;
  bool ParseFloat(const std::string& value) const;

  std::string name_;
  Kind kind_;
  int32_t* int32_target_ = nullptr;
  bool* bool_target_ = nullptr;
  std::string* string_target_ = nullptr;
  float* float_target_ = nullptr;
  std::string usage_;
};

// What a command line came to. For the last two the usage text, and for
// kInvalid the problem before it, have been printed.
enum class ParseOutcome {
  kValid,           // the Arguments record is complete and valid
  kUsageRequested,  // no arguments, or --help first
  kInvalid,         // an unconvertible value, an unknown option or a failed
                    // validation
};

// The process-wide registry of options and the Arguments record they fill.
class Options {
 public:
  static Options& Instance();

  // Parses and validates.
  ParseOutcome ParseCommandLine(int argc, char** argv);

  // Shared with whoever runs the daemon; read-only once parsing succeeded.
  std::shared_ptr<Arguments> arguments() const { return arguments_; }

  void Usage() const;

  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

 private:
  Options();
  void CreateOptions();
  bool CheckOptions() const;

  std::vector<Option> options_;  // in registration order
  std::shared_ptr<Arguments> arguments_;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_UTIL_OPTION_PARSER_H_
