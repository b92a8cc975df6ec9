/*
 * Keeps one process-wide set of Prometheus metrics and renders it as text. The first session that
 * finds a listener variable set creates the registry and the metrics in it; later sessions share
 * them. Sessions then record executions, decodes and loads through pointers to series the registry
 * owns, and rendering collects that same registry. One mutex guards the global pointer, and a
 * second one guards the series of loaded models, which come and go.
 */
#include "http/engine_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "qv_log.h"

// Set by the build from the project's version and the libtorch it found.
#ifndef QUARVEL_VERSION
#error "QUARVEL_VERSION must name the project version"
#endif
#ifndef QUARVEL_LIBTORCH_VERSION
#error "QUARVEL_LIBTORCH_VERSION must name the libtorch version"
#endif

namespace quarvel {
namespace inference {
namespace {

// The daemon's HTTP listener, under its name and its older one: set, the
// daemon serves what the engine renders, so the engine keeps its metrics.
constexpr const char* kListenerVariables[] = {"QUARVEL_HTTP_ADDRESS",
                                              "QUARVEL_METRICS_ADDRESS"};
// Indexed by the numeric value of ExecutionPath, so the order here must follow that enum. The
// outcome names below must likewise follow the indexes OutcomeIndex returns.
constexpr const char* kPathNames[] = {"tensor", "images"};
constexpr const char* kOutcomeNames[] = {"success", "invalid_inputs", "failed"};

// From a trivial model's 100 µs to a minute, the longest call a client is
// likely to wait for.
const prometheus::Histogram::BucketBoundaries kCallBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
    0.1,    0.25,    0.5,    1,     2.5,    5,     10,   25,    60};
// Loading takes from milliseconds for a small model to minutes for a large
// one read from a slow disk.
const prometheus::Histogram::BucketBoundaries kLoadBuckets = {
    0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 60, 120, 300};

// Any code other than the two named counts as "failed", so the result is a valid index into
// kOutcomeNames whatever the code.
size_t OutcomeIndex(StatusCode code) {
  switch (code) {
    case SUCCESS:
      return 0;
    case INVALID_INPUTS:
      return 1;
    default:
      return 2;
  }
}

double SecondsSince(MetricsClock::time_point start) {
  return std::chrono::duration<double>(MetricsClock::now() - start).count();
}

// What the first session with metrics makes; made once and never
// destroyed, so that sessions on any thread may record, and the daemon's
// listener render, until the process ends.
struct MetricsEndpoint {
  // Declared before metrics so that it is destroyed after it: metrics holds raw pointers to series
  // this registry owns.
  std::shared_ptr<prometheus::Registry> registry;
  std::unique_ptr<EngineMetrics> metrics;
};

std::mutex g_endpoint_mutex;
MetricsEndpoint* g_endpoint = nullptr;  // guarded by g_endpoint_mutex

// Registers the metrics; null, logged, when that cannot be done.
MetricsEndpoint* StartEndpoint() {
  // Owned here until everything is registered, so an exception halfway frees the partial endpoint.
  auto endpoint = std::make_unique<MetricsEndpoint>();
  try {
    endpoint->registry = std::make_shared<prometheus::Registry>();
    endpoint->metrics = std::make_unique<EngineMetrics>(*endpoint->registry);
    prometheus::BuildGauge()
        .Name("quarvel_engine_build_info")
        .Help(
            "The engine's version and the libtorch it was built with; "
            "always 1")
        .Register(*endpoint->registry)
        .Add({{"version", QUARVEL_VERSION},
              {"libtorch", QUARVEL_LIBTORCH_VERSION}})
        .Set(1);
  } catch (const std::exception& e) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "cannot keep metrics: " << e.what()
        << ". The session runs without metrics";
    // The global pointer then stays null, so the next session that wants metrics tries again.
    return nullptr;
  }
  return endpoint.release();
}

// A variable that is set but empty counts as unset.
bool MetricsWanted() {
  for (const char* name : kListenerVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

// The registry owns the families and series and must outlive this object, which keeps only
// pointers to them. Series whose labels are known in advance are created here, so recording needs
// no label lookup and each shows up at zero before its first event.
EngineMetrics::EngineMetrics(prometheus::Registry& registry) {
  auto& executions = prometheus::BuildCounter()
                         .Name("quarvel_engine_executions_total")
                         .Help("Model executions by input path and outcome")
                         .Register(registry);
  auto& execution_seconds =
      prometheus::BuildHistogram()
          .Name("quarvel_engine_execution_duration_seconds")
          .Help(
              "Time of each successful model execution, from the call to "
              "the filled reply, image decoding included")
          .Register(registry);
  auto& input_bytes =
      prometheus::BuildCounter()
          .Name("quarvel_engine_input_bytes_total")
          .Help("Bytes of the tensors and encoded images of every execution")
          .Register(registry);
  auto& output_bytes =
      prometheus::BuildCounter()
          .Name("quarvel_engine_output_bytes_total")
          .Help("Bytes of the outputs of successful executions")
          .Register(registry);
  for (size_t path = 0; path < kPathCount; ++path) {
    const std::string path_name = kPathNames[path];
    for (size_t outcome = 0; outcome < kOutcomeCount; ++outcome) {
      executions_[path][outcome] = &executions.Add(
          {{"path", path_name}, {"outcome", kOutcomeNames[outcome]}});
    }
    execution_seconds_[path] =
        &execution_seconds.Add({{"path", path_name}}, kCallBuckets);
    input_bytes_[path] = &input_bytes.Add({{"path", path_name}});
    output_bytes_[path] = &output_bytes.Add({{"path", path_name}});
  }
  image_decode_seconds_ =
      &prometheus::BuildHistogram()
           .Name("quarvel_engine_image_decode_duration_seconds")
           .Help("Time to decode the image batches of one execution")
           .Register(registry)
           .Add({}, kCallBuckets);
  model_load_seconds_ = &prometheus::BuildHistogram()
                             .Name("quarvel_engine_model_load_duration_seconds")
                             .Help("Time to load a model file")
                             .Register(registry)
                             .Add({}, kLoadBuckets);
  // Only the family is kept, because the labels of its series are known only once a model loads.
  model_info_ = &prometheus::BuildGauge()
                     .Name("quarvel_engine_model_info")
                     .Help(
                         "The models loaded now: their device, file and "
                         "id; 1 while loaded")
                     .Register(registry);
}

// A failed call with 100 input bytes adds 1 to its path's "failed" counter and 100 to its input
// bytes, but leaves the duration histogram alone. Output bytes are added as passed, whatever the
// code. The duration ends when this runs, so call it as soon as the reply is filled.
void EngineMetrics::RecordExecution(ExecutionPath path, StatusCode code,
                                    MetricsClock::time_point start,
                                    uint64_t input_bytes,
                                    uint64_t output_bytes) {
  const size_t p = static_cast<size_t>(path);
  if (code == SUCCESS) execution_seconds_[p]->Observe(SecondsSince(start));
  executions_[p][OutcomeIndex(code)]->Increment();
  input_bytes_[p]->Increment(static_cast<double>(input_bytes));
  output_bytes_[p]->Increment(static_cast<double>(output_bytes));
}

void EngineMetrics::RecordImageDecode(MetricsClock::time_point start) {
  image_decode_seconds_->Observe(SecondsSince(start));
}

std::unique_ptr<ModelInfoSeries> EngineMetrics::RecordModelLoad(
    MetricsClock::time_point start, uint32_t device_id, uint32_t model_id,
    const std::string& file_name) {
  // Observed before the try block, so the load time is kept even when the info series cannot be
  // made.
  model_load_seconds_->Observe(SecondsSince(start));
  try {
    // Held until the new ModelInfoSeries has incremented the gauge. Otherwise a destructor on
    // another thread could find the same gauge at zero and remove it between Add and the
    // increment, leaving a dangling reference.
    std::lock_guard<std::mutex> lock(model_info_mutex_);
    // Add returns the existing gauge when the labels are equal, so two loads of one file with the
    // same device and model id share a series.
    prometheus::Gauge& gauge =
        model_info_->Add({{"device", std::to_string(device_id)},
                          {"file", file_name},
                          {"model_id", std::to_string(model_id)}});
    return std::unique_ptr<ModelInfoSeries>(new ModelInfoSeries(*this, gauge));
  } catch (const std::exception& e) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "cannot show model " << model_id << " on /metrics: " << e.what();
    return nullptr;
  }
}

ModelInfoSeries::ModelInfoSeries(EngineMetrics& metrics,
                                 prometheus::Gauge& gauge)
    : metrics_(metrics), gauge_(gauge) {
  // Counts holders instead of setting 1, since holders may share the gauge. The caller already
  // holds model_info_mutex_, so locking it here would deadlock.
  gauge_.Increment();
}

// Takes the lock itself, so it must not run on a thread that already holds model_info_mutex_. The
// EngineMetrics must still exist at this point.
ModelInfoSeries::~ModelInfoSeries() {
  std::lock_guard<std::mutex> lock(metrics_.model_info_mutex_);
  gauge_.Decrement();
  // With two holders the first to go leaves the gauge at 1 and the series stays; the second brings
  // it to 0 and removes it. Remove destroys the gauge, so gauge_ must not be used afterwards.
  if (gauge_.Value() <= 0) metrics_.model_info_->Remove(&gauge_);
}

// The variables are checked for each session, even once the endpoint exists. The pointer returned
// stays valid after the lock is released because the endpoint is never destroyed.
EngineMetrics* MetricsForNewSession() {
  if (!MetricsWanted()) return nullptr;
  std::lock_guard<std::mutex> lock(g_endpoint_mutex);
  if (g_endpoint == nullptr) g_endpoint = StartEndpoint();
  return g_endpoint ? g_endpoint->metrics.get() : nullptr;
}

Status RenderProcessMetrics(std::string& text) {
  const prometheus::Registry* registry = nullptr;
  {
    // Held only to read the pointer, so that a slow rendering does not hold up new sessions.
    std::lock_guard<std::mutex> lock(g_endpoint_mutex);
    if (g_endpoint != nullptr) registry = g_endpoint->registry.get();
  }
  if (registry == nullptr) {
    return Status(FAILED, "the engine keeps no metrics");
  }
  try {
    // Assigned only once serialising has succeeded, so on failure text keeps what it had.
    text = prometheus::TextSerializer().Serialize(registry->Collect());
  } catch (const std::exception& e) {
    return Status(FAILED,
                  std::string("cannot render the metrics: ") + e.what());
  }
  return Status(SUCCESS);
}

// Images count at their encoded size: a 64-byte tensor with images of 1000 and 500 bytes gives
// 1564. A null images_request means no batches, and null tensors or batches add nothing.
uint64_t RequestBytes(const RequestBase& request,
                      const ImagesRequestBase* images_request) {
  uint64_t bytes = 0;
  for (size_t t = 0; t < request.size(); ++t) {
    if (const InferTensorBase* tensor = request[t])
      bytes += tensor->data_size();
  }
  const size_t batch_count = images_request ? images_request->size() : 0;
  for (size_t b = 0; b < batch_count; ++b) {
    const InferImagesBase* batch = (*images_request)[b];
    if (batch == nullptr) continue;
    for (size_t i = 0; i < batch->batch_size(); ++i) {
      const void* data = nullptr;
      uint32_t size = 0;
      // The size counts only when get reports success; an image it cannot give adds nothing.
      if (batch->get(i, data, size)) bytes += size;
    }
  }
  return bytes;
}

// Sums the data sizes of the outputs, skipping null ones; an empty reply gives 0.
uint64_t ReplyBytes(const ReplyBase& reply) {
  uint64_t bytes = 0;
  for (size_t o = 0; o < reply.size(); ++o) {
    if (const InferTensorBase* output = reply[o]) bytes += output->data_size();
  }
  return bytes;
}

}  // namespace inference
}  // namespace quarvel
