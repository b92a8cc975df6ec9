/*
 * Turns the command line into the shared Arguments record, or prints why it could not and how to
 * call the program. ParseCommandLine offers each argument to the options in registration order
 * until one takes it, and validates the record only if no argument was left over. Options write
 * straight through pointers into the record, so a run that ends in kInvalid may already have
 * changed some fields. Callers should therefore use the record only after kValid.
 */
#include "serving/core/util/option_parser.h"

#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace quarvel {
namespace serving {

namespace {

constexpr int kNameColumnWidth = 30;
constexpr int kTypeColumnWidth = 10;

const char* TypeWord(Option::Kind kind) {
  switch (kind) {
    case Option::Kind::kInt32:
      return "int32";
    case Option::Kind::kBool:
      return "bool";
    case Option::Kind::kString:
      return "string";
    case Option::Kind::kFloat:
      return "float";
  }
  return "";
}

// Prints the diagnostic for a value of option name that does not convert and
// gives false, so the argument goes on to the other options.
bool ReportUnconvertible(const std::string& name, const std::string& value) {
  std::cout << "Parse " << name << " Error for option " << value << std::endl;
  return false;
}

}  // namespace

bool StartWith(const std::string& text, const std::string& prefix) {
  // compare clamps the length to what text holds, so a text shorter than prefix simply compares
  // unequal.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool RemovePrefix(std::string* text, const std::string& prefix) {
  if (!StartWith(*text, prefix)) {
    return false;
  }
  text->erase(0, prefix.size());
  return true;
}

Option::Option(const std::string& name, int32_t* target,
               const std::string& usage)
    : name_(name), kind_(Kind::kInt32), int32_target_(target), usage_(usage) {}

Option::Option(const std::string& name, bool* target, const std::string& usage)
    : name_(name), kind_(Kind::kBool), bool_target_(target), usage_(usage) {}

Option::Option(const std::string& name, std::string* target,
               const std::string& usage)
    : name_(name),
      kind_(Kind::kString),
      string_target_(target),
      usage_(usage) {}

Option::Option(const std::string& name, float* target, const std::string& usage)
    : name_(name), kind_(Kind::kFloat), float_target_(target), usage_(usage) {}

bool Option::Parse(std::string* arg) const {
  // Each step strips the front for the next: "--port=8080" becomes "port=8080", "=8080", then
  // "8080". Requiring "=" right after the name stops port from taking "--portx=1". A failed match
  // can leave *arg partly stripped.
  if (!RemovePrefix(arg, "--") || !RemovePrefix(arg, name_) ||
      !RemovePrefix(arg, "=")) {
    return false;
  }
  switch (kind_) {
    case Kind::kInt32:
      return ParseInt32(*arg);
    case Kind::kBool:
      return ParseBool(*arg);
    case Kind::kString:
      return ParseString(*arg);
    case Kind::kFloat:
      return ParseFloat(*arg);
  }
  return false;
}

// std::stoi and std::stof throw std::invalid_argument when there is no number
// and std::out_of_range when the number does not fit the type; both leave the
// target unchanged and are reported alike.
bool Option::ParseInt32(const std::string& value) const {
  // The assignment happens only after stoi returns: 3000000000 exceeds a 32-bit int, so it throws
  // and the target keeps its value.
  try {
    *int32_target_ = std::stoi(value);
  } catch (const std::logic_error&) {
    return ReportUnconvertible(name_, value);
  }
  return true;
}

bool Option::ParseBool(const std::string& value) const {
  // The match is exact: "True", "1" and an empty value are all reported as unconvertible.
  if (value == "true") {
    *bool_target_ = true;
  } else if (value == "false") {
    *bool_target_ = false;
  } else {
    return ReportUnconvertible(name_, value);
  }
  return true;
}

bool Option::ParseString(const std::string& value) const {
  *string_target_ = value;
  // An empty value converts too, so "--model_name=" succeeds here and is turned down later by
  // CheckOptions.
  return true;
}

bool Option::ParseFloat(const std::string& value) const {
  try {
    *float_target_ = std::stof(value);
  } catch (const std::logic_error&) {
    return ReportUnconvertible(name_, value);
  }
  return true;
}

Options& Options::Instance() {
  static Options options;
  return options;
}

Options::Options() { CreateOptions(); }

void Options::CreateOptions() {
  // The record must exist before the options below take the addresses of its fields, and must not
  // be replaced afterwards, or they would write to the old one.
  arguments_ = std::make_shared<Arguments>();
  options_.emplace_back(
      "port", &arguments_->port,
      "[Optional] Port to listen on for gRPC API, default is 5500, range from "
      "1 to 65535");
  options_.emplace_back("model_name", &arguments_->model_name,
                        "[Required] model name ");
  options_.emplace_back("model_path", &arguments_->model_path,
                        "[Required] the path of the model files");
  options_.emplace_back(
      "device_id", &arguments_->device_id,
      "[Optional] the device id, default is 0, range from 0 to 7");
}

ParseOutcome Options::ParseCommandLine(int argc, char** argv) {
  // argc is tested first so that argv[1] is read only when present. A later --help matches no
  // option and ends in kInvalid.
  if (argc <= 1 || std::string(argv[1]) == "--help") {
    Usage();
    return ParseOutcome::kUsageRequested;
  }
  std::vector<std::string> unknown_arguments;
  // A repeated option overwrites its earlier value: "--port=6000 --port=7000" leaves 7000.
  for (int i = 1; i < argc; ++i) {
    bool taken = false;
    for (const Option& option : options_) {
      // A fresh copy for each option, because a failed Parse may already have removed the leading
      // "--" that the next option needs to see.
      std::string arg = argv[i];
      if (option.Parse(&arg)) {
        taken = true;
        break;
      }
    }
    if (!taken) {
      // An unconvertible value such as "--port=abc" lands here as well, after its own diagnostic.
      unknown_arguments.emplace_back(argv[i]);
    }
  }
  if (!unknown_arguments.empty()) {
    std::cout << "unkown options:" << std::endl;
    for (const std::string& arg : unknown_arguments) {
      std::cout << arg << std::endl;
    }
    Usage();
    return ParseOutcome::kInvalid;
  }
  if (!CheckOptions()) {
    Usage();
    return ParseOutcome::kInvalid;
  }
  return ParseOutcome::kValid;
}

bool Options::CheckOptions() const {
  // Both fields start empty, so this catches an omitted option and an empty value alike.
  if (arguments_->model_name.empty() || arguments_->model_path.empty()) {
    std::cout << "model_path and model_name should not be null" << std::endl;
    return false;
  }
  if (arguments_->device_type != "Oribex") {
    std::cout << "device_type only support Oribex right now" << std::endl;
    return false;
  }
  if (arguments_->device_id < 0 || arguments_->device_id > 7) {
    std::cout << "the device_id should be in [0~7]" << std::endl;
    return false;
  }
  // The field is wider than a port number, so 70000 is stored intact and rejected here rather than
  // wrapping.
  if (arguments_->port < 1 || arguments_->port > 65535) {
    std::cout << "the port should be in [1~65535]" << std::endl;
    return false;
  }
  return true;
}

void Options::Usage() const {
  std::cout << "USAGE: quarvel-serving [options]" << std::endl;
  for (const Option& option : options_) {
    // Built apart so the column manipulators never stick to std::cout.
    std::ostringstream line;
    // std::left persists but setw applies to one insertion only, hence its repetition. The type
    // column starts after 32 characters: two dashes plus the padded name.
    line << "--" << std::left << std::setw(kNameColumnWidth) << option.name()
         << std::setw(kTypeColumnWidth) << TypeWord(option.kind())
         << option.usage();
    std::cout << line.str() << std::endl;
  }
}

}  // namespace serving
}  // namespace quarvel
