/*
 * Runs one prediction: loads the inputs into a PredictRequest, sends it by one of two protocols,
 * then checks, optionally saves and prints the outputs. The v2 branch converts the request on its
 * way out and the response on its way back, so everything after the call works on a PredictReply
 * alone. Local problems are mostly caught before the channel is created and return
 * kExitUsageError; failed calls and unusable replies return kExitRpcError.
 */
#include "tools/client/predict_command.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "inference.grpc.pb.h"
#include "qv_service.grpc.pb.h"
#include "tools/client/exit_codes.h"
#include "tools/client/output_report.h"
#include "tools/common/channel.h"
#include "tools/common/data_type.h"
#include "tools/common/npy.h"
#include "tools/common/open_inference.h"
#include "tools/common/request_inputs.h"

namespace quarvel {
namespace tools {
namespace {

// Writes each valid output as DIR/output-<i>.npy and records the path (empty
// for an output not written) in saved_paths. Invalid outputs are skipped:
// the caller has reported them. Returns false if a write failed.
bool SaveOutputs(const CallOptions& call, const qv_serving::PredictReply& reply,
                 const std::string& dir, std::vector<std::string>& saved_paths) {
  // Each pass of the loop adds exactly one entry to saved_paths, empty or not, so that entry i
  // belongs to output i. A new early exit from the loop body must keep this up.
  bool all_saved = true;
  for (int i = 0; i < reply.result_size(); ++i) {
    if (!CheckTensorLayout(reply.result(i)).ok()) {
      saved_paths.emplace_back();
      continue;
    }
    const std::string path =
        (std::filesystem::path(dir) / absl::StrCat("output-", i, ".npy")).string();
    absl::Status written = WriteNpyFile(path, reply.result(i));
    // A failed write does not stop the loop; the remaining outputs are still saved.
    if (!written.ok()) {
      ReportError(call, kExitUsageError,
                  absl::StrCat("output ", i, " not written: ", written.message()));
      all_saved = false;
      saved_paths.emplace_back();
      continue;
    }
    saved_paths.push_back(path);
  }
  return all_saved;
}

}  // namespace

int RunPredict(const CallOptions& call, const PredictOptions& options) {
  if (options.npy_inputs.empty() && options.images.empty()) {
    return ReportError(call, kExitUsageError,
                       "predict needs inputs: --input FILE.npy (repeatable) "
                       "and/or --image FILE...");
  }
  qv_serving::PredictRequest request;
  absl::Status loaded = AddNpyInputs(options.npy_inputs, request);
  // The .npy inputs are added first, and the image batch is added only if they loaded, so the
  // first error is the one reported.
  if (loaded.ok() && !options.images.empty()) {
    loaded = AddImageBatch(options.images, options.image_input_index, request);
  }
  if (!loaded.ok()) {
    return ReportError(call, kExitUsageError, std::string(loaded.message()));
  }
  // Tested on the whole request, since inputs that are each small enough can exceed the limit
  // together.
  if (request.ByteSizeLong() >= static_cast<size_t>(kMaxMessageBytes)) {
    return ReportError(call, kExitUsageError,
                       absl::StrCat("the inputs add up to a ",
                                    request.ByteSizeLong(),
                                    "-byte request; a request must stay "
                                    "under 2 GiB"));
  }
  // Done before the call, so that an unusable directory is found before a prediction is spent on
  // it. A directory that already exists is not an error.
  if (!options.output_dir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.output_dir, error);
    if (error) {
      return ReportError(call, kExitUsageError,
                         absl::StrCat("cannot create output directory ",
                                      options.output_dir, ": ",
                                      error.message()));
    }
  }

  const std::shared_ptr<grpc::Channel> channel = CreateChannel(call.address, call.tls);
  qv_serving::PredictReply reply;
  grpc::Status status;
  double round_trip_ms = 0;
  if (options.protocol == "v2") {
    if (options.model.empty()) {
      return ReportError(call, kExitUsageError,
                         "--protocol v2 needs --model, the name of the model to call");
    }
    // ModelInfer names its inputs, while the request holds them by position, so the names are
    // fetched from the server first. Failure here counts as a failed call; a request that does not
    // convert with those names is a usage error.
    absl::StatusOr<std::vector<std::string>> names =
        FetchInputNames(*channel, options.model, options.model_version);
    if (!names.ok()) return ReportError(call, kExitRpcError, std::string(names.status().message()));
    absl::StatusOr<inference::ModelInferRequest> infer =
        ToModelInferRequest(request, options.model, options.model_version, *names);
    if (!infer.ok()) {
      return ReportError(call, kExitUsageError, std::string(infer.status().message()));
    }
    auto stub = inference::GRPCInferenceService::NewStub(channel);
    grpc::ClientContext context;
    // The timeout starts here, after the metadata lookup, and so does the round-trip time measured
    // below.
    ApplyDeadline(call, context);
    inference::ModelInferResponse response;
    const auto start = std::chrono::steady_clock::now();
    status = stub->ModelInfer(&context, *infer, &response);
    round_trip_ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (!status.ok()) return ReportRpcError(call, status);
    // A call can succeed and still carry a response that does not convert; that also ends in
    // kExitRpcError.
    absl::StatusOr<qv_serving::PredictReply> converted = ToPredictReply(response);
    if (!converted.ok()) {
      return ReportError(call, kExitRpcError,
                         absl::StrCat("the reply is invalid: ", converted.status().message()));
    }
    reply = *std::move(converted);
  } else {
    auto stub = qv_serving::QVService::NewStub(channel);
    grpc::ClientContext context;
    ApplyDeadline(call, context);
    // From the call's start to its reply, connecting included: the channel
    // is new.
    const auto start = std::chrono::steady_clock::now();
    status = stub->Predict(&context, request, &reply);
    round_trip_ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (!status.ok()) return ReportRpcError(call, status);
  }

  int exit_code = kExitOk;
  // Goes through all outputs rather than stopping at the first bad one, so each gets its own
  // message, and the valid ones are still saved and printed.
  for (int i = 0; i < reply.result_size(); ++i) {
    absl::Status layout = CheckTensorLayout(reply.result(i));
    if (!layout.ok()) {
      exit_code = ReportError(call, kExitRpcError,
                              absl::StrCat("output ", i,
                                           " of the reply is invalid: ",
                                           layout.message()));
    }
  }
  // Positional initialization: the values must follow the field order of ReportOptions. The empty
  // braces are saved_paths, which SaveOutputs fills.
  ReportOptions report{options.max_values, options.top_k, {}, round_trip_ms};
  // SaveOutputs must stay ahead of the exit_code test. With the order swapped, one invalid output
  // would short-circuit the condition and nothing would be saved. The last test keeps
  // kExitRpcError from being replaced by a write failure.
  if (!options.output_dir.empty() &&
      !SaveOutputs(call, reply, options.output_dir, report.saved_paths) &&
      exit_code == kExitOk) {
    exit_code = kExitUsageError;
  }
  // The report goes to stdout even when exit_code is nonzero, while errors go to stderr, so the
  // JSON on stdout stays parseable.
  if (call.json) {
    PrintOutputJson(std::cout, reply, report);
  } else {
    PrintOutputTable(std::cout, reply, report);
  }
  return exit_code;
}

}  // namespace tools
}  // namespace quarvel
