// quarvel-client: a command-line client for the serving daemon.
//
// Commands: predict, test, health, list (see --help). Exit statuses are in
// exit_codes.h and the --help footer.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "tools/client/call_options.h"
#include "tools/client/describe_command.h"
#include "tools/client/exit_codes.h"
#include "tools/client/health_command.h"
#include "tools/client/list_command.h"
#include "tools/client/predict_command.h"
#include "tools/client/test_command.h"
#include "tools/common/tls_check.h"
#include "tools/common/tls_flags.h"

namespace {

// Repeats the values of ExitCode in prose; a change to that enum must be made here too.
constexpr char kExitCodesHelp[] =
    "Exit status: 0 success; 1 the call failed (gRPC code and message on "
    "stderr) or its reply was unusable; 2 bad command line or a local file "
    "that cannot be read or written; 3 health: the answer was not SERVING.";

}  // namespace

// Binds each option to a local variable, parses once, checks the TLS files and then runs the
// chosen command, whose return value becomes the exit status. The variables are bound by
// reference, so they must outlive app.parse, and they hold their final values only after it.
int main(int argc, char** argv) {
  using quarvel::tools::kExitUsageError;
  CLI::App app{"Client for the quarvel-serving daemon", "quarvel-client"};
  app.footer(kExitCodesHelp);
  // Exactly one command is required; none or two is a parse error.
  app.require_subcommand(1);
  // Lets the shared options follow the command, as in "quarvel-client test --json". Subcommands
  // inherit this setting when they are created, so it has to come before the add_subcommand calls.
  app.fallthrough();

  quarvel::tools::CallOptions call;
  // capture_default_str copies the variable's current value into the help text, so the defaults
  // shown come from the option structs.
  app.add_option("--address", call.address, "Server address, host:port")
      ->capture_default_str();
  // PositiveNumber refuses 0, so the "no deadline" value of 0 arises only when the option is left
  // out.
  app.add_option("--timeout", call.timeout_seconds,
                 "Deadline for the call in seconds (default: none)")
      ->check(CLI::PositiveNumber);
  app.add_flag("--json", call.json, "Print machine-readable JSON");
  quarvel::tools::AddTlsFlags(app, &call.tls);

  quarvel::tools::PredictOptions predict;
  CLI::App* predict_command = app.add_subcommand(
      "predict", "Send inputs to QVService/Predict and show the outputs");
  // ExistingFile is tested while parsing, so a missing path ends with kExitUsageError before any
  // connection is made.
  predict_command
      ->add_option("--input", predict.npy_inputs,
                   "A .npy file per model input, in input order (repeatable)")
      ->check(CLI::ExistingFile);
  predict_command
      ->add_option("--image", predict.images,
                   "PNG/JPEG files sent as one image batch")
      ->check(CLI::ExistingFile);
  predict_command
      ->add_option("--input-index", predict.image_input_index,
                   "The model input the image batch feeds")
      ->capture_default_str();
  predict_command
      ->add_option("--top", predict.top_k,
                   "Show the K largest scores of [C] or [N, C] float outputs");
  predict_command
      ->add_option("--max-values", predict.max_values,
                   "Leading values shown per output")
      ->capture_default_str();
  predict_command->add_option("--output-dir", predict.output_dir,
                              "Write each output as DIR/output-<i>.npy");
  // RunPredict treats anything other than "v2" as the qv protocol, so this check is what stops a
  // mistyped name from silently calling Predict.
  predict_command
      ->add_option("--protocol", predict.protocol,
                   "qv: QVService/Predict; v2: the standard inference "
                   "protocol's ModelInfer, inputs named by the model's metadata")
      ->check(CLI::IsMember({"qv", "v2"}))
      ->capture_default_str();
  predict_command->add_option("--model", predict.model,
                              "The model's name (--protocol v2)");
  predict_command->add_option("--model-version", predict.model_version,
                              "The model's version (--protocol v2; default: the one served)");

  CLI::App* test_command =
      app.add_subcommand("test", "Call QVService/Test (liveness)");

  // Left empty, this asks about the whole server, as the gRPC health protocol defines for an empty
  // service name.
  std::string health_service;
  CLI::App* health_command = app.add_subcommand(
      "health", "grpc.health.v1 Check; exit 0 only when SERVING");
  health_command->add_option("--service", health_service,
                             "Service name to check (default: the server as a whole)");

  std::vector<std::string> list_services;
  CLI::App* list_command = app.add_subcommand(
      "list", "List services by server reflection and describe them");
  list_command->add_option(
      "services", list_services,
      "Services to describe (default: qv_serving.QVService)");

  quarvel::tools::DescribeOptions describe;
  CLI::App* describe_command = app.add_subcommand(
      "describe",
      "Show a model's inputs and outputs from the engine's HTTP listener");
  // A name without dashes makes this a positional argument: "describe NAME --http HOST:PORT".
  describe_command->add_option("model", describe.model, "The model's name")
      ->required();
  describe_command
      ->add_option("--http", describe.http,
                   "The listener's HOST:PORT (QUARVEL_HTTP_ADDRESS)")
      ->required();
  describe_command->add_option("--version", describe.version,
                               "The version (default: the newest loaded)");

  // CLI11 also reports --help by throwing, with exit code 0, so the handler has to tell help from
  // real errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and the like (exit code 0) print as usual. Other errors, with
    // --json anywhere on the line, come out as JSON like the commands' own.
    const bool json_asked =
        std::find(argv + 1, argv + argc, std::string("--json")) != argv + argc;
    if (error.get_exit_code() != 0 && json_asked) {
      // The failed parse may not have stored the flag yet, so it is set by hand for ReportError to
      // choose JSON.
      call.json = true;
      return quarvel::tools::ReportError(call, kExitUsageError, error.what());
    }
    // app.exit prints the message or the help and returns CLI11's own code, such as 106 for a
    // missing required option. Nonzero codes are folded into kExitUsageError to keep to the
    // documented statuses.
    const int code = app.exit(error);
    return code == 0 ? 0 : kExitUsageError;
  }
  // A key that does not fit its certificate would otherwise surface only as
  // gRPC's own failure to build the channel.
  const absl::Status tls_files = quarvel::tools::CheckTlsFiles(call.tls);
  // Runs for each command, before any of them starts.
  if (!tls_files.ok()) {
    return quarvel::tools::ReportError(call, kExitUsageError,
                                       std::string(tls_files.message()));
  }

  // A CLI::App converts to true once it has been parsed, and require_subcommand(1) ensures that
  // one of these tests succeeds. The final return only completes the function's paths.
  if (*predict_command) return quarvel::tools::RunPredict(call, predict);
  if (*test_command) return quarvel::tools::RunTest(call);
  if (*health_command) return quarvel::tools::RunHealth(call, health_service);
  if (*list_command) return quarvel::tools::RunList(call, list_services);
  if (*describe_command) {
    return quarvel::tools::RunDescribe(call, describe);
  }
  return kExitUsageError;
}
