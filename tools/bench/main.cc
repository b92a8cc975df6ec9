// quarvel-bench: a load generator for QVService/Predict, or with
// --protocol v2 for the standard inference protocol's ModelInfer (raw
// contents), on this daemon or any other server of that protocol.
//
// For each concurrency level it keeps that many calls in flight (or, with
// --rate, sends calls on a fixed schedule with at most that many in
// flight) for a duration or a number of calls, after a warm-up that is not
// counted, and reports calls/s, latency percentiles and errors by gRPC
// code.
//
// Exit status: 0 every measured call succeeded (and matched, with --verify);
// 1 a call failed or mismatched, every call failed for --give-up-after
// seconds, or the server could not be reached (the figures are still
// printed); 2 bad command line or input files.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "tools/bench/bench_report.h"
#include "tools/bench/load_run.h"
#include "tools/bench/synthetic_input.h"
#include "tools/common/channel.h"
#include "tools/common/data_type.h"
#include "tools/common/open_inference.h"
#include "tools/common/request_inputs.h"
#include "tools/common/tls_check.h"
#include "tools/common/tls_flags.h"

namespace {

using quarvel::tools::AddTlsFlags;
using quarvel::tools::Fill;
using quarvel::tools::LevelResult;
using quarvel::tools::LoadConfig;
using quarvel::tools::ReportFormat;

// Also returned when the ModelInfer request cannot be made or a level's channels cannot connect,
// so status 1 does not always mean that calls were measured.
constexpr int kExitCallsFailed = 1;
constexpr int kExitUsageError = 2;
// Only the default for --channels; the option itself accepts 1 to 1024.
constexpr int kMaxChannels = 8;

// Filled by the command line parser in main and read once by BuildRequest. Shapes, .npy files and
// images may be combined, and all of them go into the same request.
struct InputOptions {
  std::vector<std::string> shapes;
  std::vector<std::string> dtypes;
  std::string fill = "random";
  std::string range;  // empty: each type's default
  uint64_t seed = 1;
  std::vector<std::string> npy_inputs;
  std::vector<std::string> images;
  uint32_t image_input_index = 0;
};

// Builds the one request every call sends. Prints the reason and returns
// false on bad options or files.
bool BuildRequest(const InputOptions& options, qv_serving::PredictRequest& request) {
  // A copy, so that the default shape can be added without touching the options. The default
  // applies only when no kind of input was given: --dtype int32 alone yields one 1x16 int32
  // tensor, while --input alone yields no synthetic tensor.
  std::vector<std::string> shapes = options.shapes;
  if (shapes.empty() && options.npy_inputs.empty() && options.images.empty()) {
    shapes.push_back("1x16");
  }
  // Past this check there are zero dtypes, one, or exactly one per shape, which keeps the index
  // into dtypes below in range. Three shapes with two dtypes are refused here.
  if (options.dtypes.size() > 1 && options.dtypes.size() != shapes.size()) {
    std::cerr << "give one --dtype for all shapes or one per --shape ("
              << shapes.size() << " shapes, " << options.dtypes.size() << " dtypes)\n";
    return false;
  }
  // Every value other than "zeros" means random here; the parser's IsMember check has already
  // limited the choice to the two names.
  const Fill fill = options.fill == "zeros" ? Fill::kZeros : Fill::kRandom;
  std::optional<quarvel::tools::ValueRange> range;
  if (!options.range.empty() && fill == Fill::kZeros) {
    std::cerr << "--range gives the range of random values; it cannot be used with "
                 "--fill zeros\n";
    return false;
  }
  // The range stays unset when the option is absent, which leaves each type its own default range.
  if (!options.range.empty()) {
    absl::StatusOr<quarvel::tools::ValueRange> parsed =
        quarvel::tools::ParseValueRange(options.range);
    if (!parsed.ok()) {
      std::cerr << parsed.status().message() << "\n";
      return false;
    }
    range = *parsed;
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    // A single dtype is reused for every shape through index 0; otherwise shape i takes dtype i.
    const std::string dtype_name =
        options.dtypes.empty() ? "float32" : options.dtypes[options.dtypes.size() == 1 ? 0 : i];
    absl::StatusOr<qv_serving::DataType> dtype = quarvel::tools::ParseDataTypeName(dtype_name);
    absl::StatusOr<std::vector<int64_t>> shape = quarvel::tools::ParseShape(shapes[i]);
    // A bad dtype is reported before a bad shape, and both are dereferenced only in the last
    // branch, where both are known to be good. The seed advances with the index, so --seed 1 with
    // three shapes uses seeds 1, 2 and 3, and inputs of equal shape and type do not share one.
    absl::StatusOr<qv_serving::Tensor> tensor =
        !dtype.ok()   ? absl::StatusOr<qv_serving::Tensor>(dtype.status())
        : !shape.ok() ? absl::StatusOr<qv_serving::Tensor>(shape.status())
                      : quarvel::tools::MakeSyntheticTensor(*shape, *dtype, fill,
                                                            options.seed + i, range);
    if (!tensor.ok()) {
      std::cerr << tensor.status().message() << "\n";
      return false;
    }
    *request.add_data() = *std::move(tensor);
  }
  absl::Status loaded = quarvel::tools::AddNpyInputs(options.npy_inputs, request);
  // Images are attempted only if the .npy step succeeded, so the status printed below is that of
  // the first failure. The request may be partly filled by then, and the caller must drop it.
  if (loaded.ok() && !options.images.empty()) {
    loaded = quarvel::tools::AddImageBatch(options.images, options.image_input_index, request);
  }
  if (!loaded.ok()) {
    std::cerr << loaded.message() << "\n";
    return false;
  }
  return true;
}

// "1,8,32" -> {1, 8, 32}; every level must be a positive count.
bool ParseConcurrency(const std::string& text, std::vector<int>& levels) {
  // StrSplit keeps empty pieces, and SimpleAtoi rejects them, so "1,,8", "8," and an empty text
  // all fail. Success therefore leaves at least one level in the list, which main relies on when
  // it reads results.back(). Order and duplicates are kept: "8,1,8" runs three levels.
  for (absl::string_view part : absl::StrSplit(text, ',')) {
    int level = 0;
    if (!absl::SimpleAtoi(part, &level) || level < 1 || level > 100000) {
      std::cerr << "bad --concurrency '" << text
                << "': expected positive counts joined by ',', e.g. 1,8,32\n";
      return false;
    }
    levels.push_back(level);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Load generator for QVService/Predict", "quarvel-bench"};
  app.footer(
      "Exit status: 0 all measured calls succeeded; 1 calls failed or "
      "mismatched (--verify), every call failed for --give-up-after seconds, "
      "or no connection; 2 bad command line or inputs.");
  // The parser keeps references to the variables bound below and writes to them during parse, so
  // they must be declared before the options and outlive the parse call.
  LoadConfig config;
  config.address = "127.0.0.1:5500";
  std::string concurrency = "1";
  int max_channels = kMaxChannels;
  InputOptions inputs;
  bool csv = false;
  bool json = false;
  std::string protocol = "qv";
  std::string model;
  std::string model_version;

  app.add_option("--address", config.address, "Server address, host:port")
      ->capture_default_str();
  AddTlsFlags(app, &config.tls);
  app.add_option("--concurrency", concurrency,
                 "Calls in flight, one level or a sweep such as 1,8,32")
      ->capture_default_str();
  auto* duration = app.add_option("--duration", config.duration_seconds,
                                  "Measured seconds per level")
                       ->check(CLI::PositiveNumber)
                       ->capture_default_str();
  // A request count of 0 means "run for the duration", so the option accepts positive numbers only
  // and 0 stands for "not given". Giving both options is a parse error, but the default duration
  // does not count as given.
  app.add_option("--requests", config.requests,
                 "Measured calls per level, in place of --duration")
      ->check(CLI::PositiveNumber)
      ->excludes(duration);
  // Set before add_option because capture_default_str records the value held at that moment for
  // the help text. It replaces the struct's default of 0.
  config.warmup_seconds = 1;
  app.add_option("--warmup", config.warmup_seconds,
                 "Seconds of uncounted calls before each level")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // Bound to a separate variable, not to config.channels, because the channel count is worked out
  // anew for each level in the loop below.
  app.add_option("--channels", max_channels,
                 "Connections per level: min(concurrency, this)")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  // No default is shown: leaving the option out keeps the rate at 0, which selects the closed
  // loop, and an explicit 0 is refused.
  app.add_option("--rate", config.rate_per_second,
                 "Open loop: send this many calls per second on a fixed "
                 "schedule, at most --concurrency in flight; latency counts "
                 "from each call's due time")
      ->check(CLI::PositiveNumber);
  // Replaces the struct's 0, which would mean never giving up; as with the warm-up, it must come
  // before capture_default_str.
  config.give_up_seconds = 2;
  app.add_option("--give-up-after", config.give_up_seconds,
                 "Stop, exiting 1, once every call has failed for this many "
                 "seconds; 0 keeps going")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--timeout", config.call_timeout_seconds,
                 "Deadline per call in seconds (default: none)")
      ->check(CLI::PositiveNumber);
  app.add_option("--shape", inputs.shapes,
                 "Synthetic input shape such as 1x3x224x224 (repeatable; "
                 "default 1x16 when no inputs are given)");
  app.add_option("--dtype", inputs.dtypes,
                 "Synthetic element type: one for all shapes or one per shape (default float32)");
  app.add_option("--fill", inputs.fill, "Synthetic values: random or zeros")
      ->check(CLI::IsMember({"random", "zeros"}))
      ->capture_default_str();
  app.add_option("--range", inputs.range,
                 "LOW:HIGH for random values: [LOW, HIGH] for integers (an embedding's "
                 "indexes, say), [LOW, HIGH) for floats");
  app.add_option("--seed", inputs.seed, "Seed for random values")->capture_default_str();
  app.add_option("--input", inputs.npy_inputs, "A .npy file per model input (repeatable)")
      ->check(CLI::ExistingFile);
  app.add_option("--image", inputs.images, "PNG/JPEG files sent as one image batch")
      ->check(CLI::ExistingFile);
  app.add_option("--input-index", inputs.image_input_index,
                 "The model input the image batch feeds")
      ->capture_default_str();
  app.add_option("--protocol", protocol,
                 "qv: QVService/Predict; v2: the standard inference "
                 "protocol's ModelInfer with raw contents, inputs named by "
                 "the model's metadata")
      ->check(CLI::IsMember({"qv", "v2"}))
      ->capture_default_str();
  // Not marked as required, since only --protocol v2 needs it; main checks that after parsing.
  // With the qv protocol, the name and version are not used.
  app.add_option("--model", model, "The model's name (--protocol v2)");
  app.add_option("--model-version", model_version,
                 "The model's version (--protocol v2; default: the one served)");
  app.add_flag("--verify", config.verify,
               "Check that each reply holds exactly the request's tensors "
               "(for identity-like models)");
  auto* csv_flag = app.add_flag("--csv", csv, "Print CSV");
  app.add_flag("--json", json, "Print JSON")->excludes(csv_flag);

  // A request for help also arrives as a ParseError. app.exit prints the help or the error text
  // and returns 0 for help; the library's various nonzero codes are folded into the single usage
  // status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : kExitUsageError;
  }

  // Done before any connection is made, so bad TLS files end as a usage error and not as a failure
  // to connect.
  const absl::Status tls_files = quarvel::tools::CheckTlsFiles(config.tls);
  if (!tls_files.ok()) {
    std::cerr << tls_files.message() << "\n";
    return kExitUsageError;
  }
  // The whole list is parsed before any level runs, so a typo in the last entry of a sweep is
  // found at once and not after minutes of load.
  std::vector<int> levels;
  if (!ParseConcurrency(concurrency, levels)) return kExitUsageError;
  qv_serving::PredictRequest request;
  if (!BuildRequest(inputs, request)) return kExitUsageError;
  // Must follow BuildRequest, because it looks at the images actually placed in the request.
  if (config.verify && request.images_size() > 0) {
    std::cerr << "--verify compares replies with tensor inputs; it cannot be "
                 "used with --image\n";
    return kExitUsageError;
  }
  // The progress line is shown only when stderr is a terminal, which keeps it out of redirected
  // logs.
  config.progress = isatty(STDERR_FILENO) == 1;
  if (protocol == "v2") {
    if (model.empty()) {
      std::cerr << "--protocol v2 needs --model, the name of the model to call\n";
      return kExitUsageError;
    }
    // This channel serves only to ask the server for the model's input names, before any load
    // starts.
    const std::shared_ptr<grpc::Channel> channel =
        quarvel::tools::CreateChannel(config.address, config.tls, 0);
    absl::StatusOr<std::vector<std::string>> names =
        quarvel::tools::FetchInputNames(*channel, model, model_version);
    // A failed name lookup is carried over into infer, so the one check below reports either that
    // failure or one from the conversion.
    absl::StatusOr<inference::ModelInferRequest> infer =
        names.ok() ? quarvel::tools::ToModelInferRequest(request, model, model_version, *names)
                   : absl::StatusOr<inference::ModelInferRequest>(names.status());
    if (!infer.ok()) {
      std::cerr << infer.status().message() << "\n";
      return kExitCallsFailed;
    }
    // Setting this pointer is what switches every call from Predict to ModelInfer. The request is
    // built once, and all levels share it read-only through the config.
    config.model_infer =
        std::make_shared<const inference::ModelInferRequest>(*std::move(infer));
  }

  std::vector<LevelResult> results;
  bool all_ok = true;
  for (int level : levels) {
    config.concurrency = level;
    // There are never more connections than calls in flight: with the default cap of 8, levels 1,
    // 8 and 32 use 1, 8 and 8 channels.
    config.channels = std::min(level, max_channels);
    absl::StatusOr<LevelResult> result = quarvel::tools::RunLoadLevel(request, config);
    if (!result.ok()) {
      std::cerr << result.status().message() << "\n";
      return kExitCallsFailed;
    }
    // Once false, this stays false for the rest of the sweep. The gave_up test is needed besides
    // the error count, because that counts measured calls only, and a level can give up during its
    // warm-up with no measured call at all.
    all_ok = all_ok && result->ErrorCount() == 0 && result->gave_up.empty();
    results.push_back(*std::move(result));
    // The level is stored before this test so that the report includes it. The remaining levels
    // are skipped, since the server answered none of the recent calls successfully.
    if (!results.back().gave_up.empty()) break;
  }
  // --csv and --json exclude each other at parse time, so the order of the tests does not matter.
  const ReportFormat format =
      csv ? ReportFormat::kCsv : json ? ReportFormat::kJson : ReportFormat::kTable;
  quarvel::tools::PrintReport(std::cout, format,
                              {config.address, request.ByteSizeLong()}, results);
  // Only the last result can have given up, as the loop ends there. The reason goes to stderr,
  // which leaves the CSV or JSON on stdout parseable.
  if (!results.back().gave_up.empty()) {
    std::cerr << "quarvel-bench: stopped at concurrency " << results.back().concurrency
              << ": " << results.back().gave_up << "\n";
  }
  // Missing the --rate target does not change the status by itself; only failed or mismatched
  // calls and giving up do.
  return all_ok ? 0 : kExitCallsFailed;
}
