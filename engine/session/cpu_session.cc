#include "session/cpu_session.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine_status.h"
#include "http/engine_metrics.h"
#include "images/image_decoder.h"
#include "model/input_views.h"
#include "model/model_description.h"
#include "model/shape_text.h"
#include "model/signature_checks.h"
#include "model/torch_model.h"
#include "model/variant_choice.h"
#include "model/warmup.h"
#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

constexpr size_t kNoBatch = static_cast<size_t>(-1);

// "1 input", "2 inputs"; `plural` for nouns that take more than an "s".
std::string Count(size_t count, const std::string& noun,
                  const std::string& plural = "") {
  return std::to_string(count) + " " +
         (count == 1       ? noun
          : plural.empty() ? noun + "s"
                           : plural);
}

// A model with its info series on /metrics (null without metrics), owned
// together so that the series goes when the model does: once it is
// released and no call still runs it.
struct PublishedTorchModel {
  std::shared_ptr<TorchModel> model;
  std::unique_ptr<ModelInfoSeries> info;
};

// Calls with the same key cost about the same: same model and variant,
// same input types and shapes (an image batch counts as the tensor it
// decodes to).
// Built on every call, so with one allocation: room for the name and for
// each input's type and dims is reserved first, and the dims are written
// in place rather than through a string each.
std::string TuningKey(const TorchModel& model,
                      const std::vector<InputView>& inputs) {
  // ',' and at most 20 characters for each dim; ';' and the type name for
  // each input.
  constexpr size_t kMaxDimLength = 21;
  const std::string& variant = model.variant_name(model.serving_variant());
  size_t length = model.file_name().size() + 1 + variant.size();
  for (const InputView& input : inputs) {
    length +=
        1 + std::strlen(input.type->name) + kMaxDimLength * input.shape.size();
  }
  std::string key;
  key.reserve(length);
  key += model.file_name();
  key += ';';
  key += variant;
  for (const InputView& input : inputs) {
    key += ';';
    key += input.type->name;
    for (const int64_t dim : input.shape) {
      char digits[kMaxDimLength];
      digits[0] = ',';
      const char* end =
          std::to_chars(digits + 1, digits + sizeof digits, dim).ptr;
      key.append(digits, static_cast<size_t>(end - digits));
    }
  }
  return key;
}

// "model m (frozen) on uint8 [1, 64, 64, 3]", for the tuner's log lines.
std::string CallText(const TorchModel& model,
                     const std::vector<InputView>& inputs) {
  std::string text = "model " + model.file_name() + " (" +
                     model.variant_name(model.serving_variant()) + ") on ";
  for (size_t i = 0; i < inputs.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::string(inputs[i].type->name) + " " +
            ShapeText(inputs[i].shape);
  }
  return text;
}

// An exploration ends within ThreadTuner::kSamples + 1 calls per
// candidate, and there are fewer than 32 candidates; the bound only guards
// the loop.
constexpr int kMaxTuningRuns = (ThreadTuner::kSamples + 1) * 32;
// Runs at the settled count that end a warm-up's tuning.
constexpr int kRunsAfterTuning = 2;

}  // namespace

CpuSession::CpuSession(uint32_t device_id, ImageLimits image_limits,
                       EngineMetrics* metrics, uint64_t tune_up_to)
    : device_id_(device_id),
      image_limits_(image_limits),
      metrics_(metrics),
      tuning_(tune_up_to > 0 ? std::make_unique<TunedRunner>(tune_up_to)
                             : nullptr) {}

Status CpuSession::ReleaseDevice() {
  models_.Clear();
  QV_LOG(kSubmoduleInference, kLogLevelInfo)
      << "released device " << device_id_ << " and its models";
  return Status();
}

Status CpuSession::LoadModelFromFile(const std::string& file_name,
                                     uint32_t& model_id) {
  try {
    const MetricsClock::time_point start = MetricsClock::now();
    std::shared_ptr<TorchModel> model;
    Status status = TorchModel::Load(file_name, &model);
    if (!status.ok()) return status;
    // Before the model is registered, so that a model whose warm-up fails
    // is never served.
    if (model->signature() != nullptr) {
      status = WarmUp(
          *model,
          [this, &model](const std::vector<InputView>& inputs, int* runs) {
            return ChooseVariant(*model, inputs,
                                 VariantRunnerFor(*model, inputs), runs);
          });
      if (!status.ok()) return status;
    }
    const size_t input_count = model->input_count();
    // The registry's pointer to the model owns the series too; the
    // series' labels need the id that Add gives.
    auto published = std::make_shared<PublishedTorchModel>();
    published->model = std::move(model);
    model_id = models_.Add(
        std::shared_ptr<TorchModel>(published, published->model.get()));
    if (metrics_ != nullptr) {
      published->info =
          metrics_->RecordModelLoad(start, device_id_, model_id, file_name);
    }
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "loaded model " << file_name << " as model " << model_id
        << " on device " << device_id_ << ", taking "
        << Count(input_count, "input");
    return Status();
  } catch (const std::exception& e) {
    return Failure("cannot load model " + file_name + ": " + e.what());
  }
}

Status CpuSession::ReleaseModel(uint32_t model_id) {
  if (!models_.Remove(model_id)) {
    std::string message = "cannot release model " + std::to_string(model_id) +
                          ": no model of that id is loaded";
    if (models_.HandedOut(model_id)) return Failure(std::move(message));
    // A caller that tidies up after a failed load releases an id no load
    // ever gave out; nothing was lost, so this wakes no operator.
    QV_LOG(kSubmoduleInference, kLogLevelInfo) << message;
    return Status(FAILED, std::move(message));
  }
  QV_LOG(kSubmoduleInference, kLogLevelInfo) << "released model " << model_id;
  return Status();
}

Status CpuSession::ExecuteModel(uint32_t model_id, const RequestBase& request,
                                ReplyBase& reply) {
  return Execute(model_id, nullptr, request, reply);
}

Status CpuSession::ExecuteModel(uint32_t model_id,
                                const ImagesRequestBase& images_request,
                                const RequestBase& request, ReplyBase& reply) {
  return Execute(model_id, &images_request, request, reply);
}

Status CpuSession::DescribeModel(uint32_t model_id,
                                 ModelDescription& description) {
  try {
    const std::shared_ptr<TorchModel> model = models_.Find(model_id);
    if (model == nullptr) {
      return Failure("cannot describe model " + std::to_string(model_id) +
                     ": no model of that id is loaded");
    }
    description =
        DescribeTorchModel(model->forward_schema(), model->signature());
    return Status();
  } catch (const std::exception& e) {
    return Failure("cannot describe model " + std::to_string(model_id) + ": " +
                   e.what());
  }
}

Status CpuSession::Execute(uint32_t model_id,
                           const ImagesRequestBase* images_request,
                           const RequestBase& request, ReplyBase& reply) {
  if (metrics_ == nullptr) {
    return ExecuteUnmetered(model_id, images_request, request, reply);
  }
  const MetricsClock::time_point start = MetricsClock::now();
  const Status status =
      ExecuteUnmetered(model_id, images_request, request, reply);
  // Counting the bytes calls into the caller's objects, which may throw
  // like any call into them.
  try {
    metrics_->RecordExecution(
        images_request ? ExecutionPath::kImages : ExecutionPath::kTensor,
        status.code(), start, RequestBytes(request, images_request),
        status.ok() ? ReplyBytes(reply) : 0);
  } catch (const std::exception& e) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "cannot record a call of model " << model_id
        << " in the metrics: " << e.what();
  }
  return status;
}

Status CpuSession::ExecuteUnmetered(uint32_t model_id,
                                    const ImagesRequestBase* images_request,
                                    const RequestBase& request,
                                    ReplyBase& reply) {
  try {
    const std::shared_ptr<TorchModel> model = models_.Find(model_id);
    if (model == nullptr) {
      return Failure("cannot run model " + std::to_string(model_id) +
                     ": no model of that id is loaded");
    }
    const size_t input_count = model->input_count();
    const size_t tensor_count = request.size();
    const size_t batch_count = images_request ? images_request->size() : 0;
    if (tensor_count + batch_count != input_count) {
      return InputRefusal(
          "the model takes " + Count(input_count, "input") +
          ", but the request has " + Count(tensor_count, "tensor") +
          (images_request
               ? " and " + Count(batch_count, "image batch", "image batches")
               : ""));
    }

    // The image batch feeding each input, kNoBatch for the tensors.
    std::vector<size_t> batch_of_input(input_count, kNoBatch);
    for (size_t b = 0; b < batch_count; ++b) {
      const InferImagesBase* batch = (*images_request)[b];
      if (batch == nullptr) {
        return Failure("image batch " + std::to_string(b) +
                       " cannot be read from the request");
      }
      const uint32_t index = batch->input_index();
      if (index >= input_count) {
        return InputRefusal("batch " + std::to_string(b) + " names input " +
                            std::to_string(index) + ", but the model takes " +
                            Count(input_count, "input") + ", numbered from 0");
      }
      if (batch_of_input[index] != kNoBatch) {
        return InputRefusal("batches " + std::to_string(batch_of_input[index]) +
                            " and " + std::to_string(b) + " both name input " +
                            std::to_string(index));
      }
      batch_of_input[index] = b;
    }

    const ModelSignature* signature = model->signature();
    std::vector<InputView> inputs(input_count);
    size_t tensor_index = 0;
    for (size_t i = 0; i < input_count; ++i) {
      if (batch_of_input[i] != kNoBatch) continue;
      const InferTensorBase* tensor = request[tensor_index];
      if (tensor == nullptr) {
        return Failure("tensor " + std::to_string(tensor_index) +
                       " cannot be read from the request");
      }
      std::string name = signature ? SignedInputName(i, signature->inputs[i])
                                   : "input " + std::to_string(i);
      if (batch_count > 0) {
        name += " (tensor " + std::to_string(tensor_index) + " of the request)";
      }
      if (signature != nullptr) {
        Status status = CheckInput(name, signature->inputs[i],
                                   tensor->data_type(), tensor->shape(), "");
        if (!status.ok()) return status;
      }
      Status status = ViewTensorInput(name, *tensor, &inputs[i]);
      if (!status.ok()) return status;
      ++tensor_index;
    }

    // Decoded after every tensor is checked: the cheap refusals come first.
    const MetricsClock::time_point decode_start =
        metrics_ != nullptr && batch_count > 0 ? MetricsClock::now()
                                               : MetricsClock::time_point();
    std::vector<DecodedBatch> decoded(batch_count);
    ImageDecoder decoder;
    uint64_t decoded_bytes = 0;
    for (size_t b = 0; b < batch_count; ++b) {
      const InferImagesBase& batch = *(*images_request)[b];
      Status status = DecodeImageBatch(b, batch, image_limits_, decoder,
                                       &decoded_bytes, &decoded[b]);
      if (!status.ok()) return status;
      const uint32_t index = batch.input_index();
      if (signature != nullptr) {
        const TensorSpec& spec = signature->inputs[index];
        status = CheckInput(
            SignedInputName(index, spec), spec, decoded[b].view.type->data_type,
            decoded[b].view.shape, "image batch " + std::to_string(b));
        if (!status.ok()) return status;
      }
      inputs[index] = decoded[b].view;
    }
    if (metrics_ != nullptr && batch_count > 0) {
      metrics_->RecordImageDecode(decode_start);
    }
    return RunModel(*model, inputs, &reply);
  } catch (const std::bad_alloc&) {
    reply.clear();
    return Failure("out of memory while preparing the inputs of model " +
                   std::to_string(model_id));
  } catch (const std::exception& e) {
    reply.clear();
    return Failure("cannot run model " + std::to_string(model_id) + ": " +
                   e.what());
  }
}

Status CpuSession::RunModel(TorchModel& model,
                            const std::vector<InputView>& inputs,
                            ReplyBase* reply) {
  const auto run = [&] {
    return reply != nullptr ? model.Run(inputs, *reply)
                            : model.Rehearse(inputs);
  };
  if (tuning_ == nullptr) return run();
  return tuning_->Run(
      TuningKey(model, inputs), [&] { return CallText(model, inputs); }, run);
}

Status CpuSession::TuneThreads(TorchModel& model,
                               const std::vector<InputView>& inputs,
                               int* runs) {
  if (tuning_ == nullptr) return Status();
  const std::string key = TuningKey(model, inputs);
  for (int run = 0; run < kMaxTuningRuns && !tuning_->Settled(key); ++run) {
    Status status = RunModel(model, inputs, nullptr);
    if (!status.ok()) return status;
    ++*runs;
  }
  return RunSettledCount(model, inputs, runs);
}

Status CpuSession::RunSettledCount(TorchModel& model,
                                   const std::vector<InputView>& inputs,
                                   int* runs) {
  // The first forward at a count after others costs up to 2.7 times what
  // later ones do (a ResNet-18 took 50 ms, then 18 ms, at 8 threads after
  // a run at 13), so the count settled on is run here before any client
  // call meets it.
  for (int run = 0; run < kRunsAfterTuning; ++run) {
    Status status = RunModel(model, inputs, nullptr);
    if (!status.ok()) return status;
    ++*runs;
  }
  return Status();
}

VariantRunner CpuSession::VariantRunnerFor(
    TorchModel& model, const std::vector<InputView>& inputs) {
  // Count 0 stands for whatever the session runs the call at: its fixed
  // count, or the tuner's choice for a search that has not settled.
  VariantRunner runner;
  runner.tune = [this, &model, &inputs](int* runs) {
    return TuneThreads(model, inputs, runs);
  };
  runner.counts = [this, &model, &inputs] {
    std::vector<int> counts;
    if (tuning_ != nullptr) {
      counts =
          tuning_->CloseCounts(TuningKey(model, inputs), kCloseCountFactor);
    }
    if (counts.empty()) counts.push_back(0);
    return counts;
  };
  runner.run = [this, &model, &inputs](int threads, double* ms) {
    const auto start = std::chrono::steady_clock::now();
    const Status status =
        threads == 0
            ? RunModel(model, inputs, nullptr)
            : tuning_->RunAt(threads, [&] { return model.Rehearse(inputs); });
    *ms = std::chrono::duration<double, std::milli>(
              std::chrono::steady_clock::now() - start)
              .count();
    return status;
  };
  runner.settle = [this, &model, &inputs](int threads, double ms, int* runs) {
    if (threads != 0) {
      tuning_->Settle(TuningKey(model, inputs), threads,
                      std::chrono::duration_cast<ThreadTuner::Clock::duration>(
                          std::chrono::duration<double, std::milli>(ms)));
    }
    return RunSettledCount(model, inputs, runs);
  };
  return runner;
}

}  // namespace inference
}  // namespace quarvel
