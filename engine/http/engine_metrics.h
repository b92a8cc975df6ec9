// The engine's Prometheus metrics: what it ran, how it went and how long it
// took, rendered for the daemon's HTTP listener, which serves them at
// /metrics when the operator asks for them.
#ifndef QUARVEL_ENGINE_ENGINE_METRICS_H_
#define QUARVEL_ENGINE_ENGINE_METRICS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qv_inference.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace quarvel {
namespace inference {

using MetricsClock = std::chrono::steady_clock;

// The ExecuteModel overload a call came through: its `path` label.
enum class ExecutionPath : size_t { kTensor = 0, kImages = 1 };

class ModelInfoSeries;

// The engine's metric families in one registry. Every labelled child that a
// call records into is resolved once, here, so recording a call is the
// counters' and histograms' own atomic or locked update and nothing else:
// no lookup, no lock of this class (only a model's load and release take
// one). The Record methods may run on any thread at once.
class EngineMetrics {
 public:
  // Registers the families in `registry`, which owns them and must outlive
  // this object. Throws what prometheus-cpp throws (only on a bad name, so
  // never in practice).
  explicit EngineMetrics(prometheus::Registry& registry);
  EngineMetrics(const EngineMetrics&) = delete;
  EngineMetrics& operator=(const EngineMetrics&) = delete;

  // One ExecuteModel call, begun at `start`, that answered `code`.
  // `input_bytes` are the bytes of its tensors and encoded images;
  // `output_bytes` those of the outputs it gave (0 unless it succeeded).
  // The duration is kept for successful calls only: refusals and failures
  // end early and would drag the distribution down.
  void RecordExecution(ExecutionPath path, StatusCode code,
                       MetricsClock::time_point start, uint64_t input_bytes,
                       uint64_t output_bytes);

  // The images of one call, decoded in the time since `start`.
  void RecordImageDecode(MetricsClock::time_point start);

  // A model loaded in the time since `start`. The returned series
  // (model_info{device, file, model_id} 1) stays on /metrics while it
  // lives; null, logged, when it cannot be made.
  std::unique_ptr<ModelInfoSeries> RecordModelLoad(
      MetricsClock::time_point start, uint32_t device_id, uint32_t model_id,
      const std::string& file_name);

 private:
  friend class ModelInfoSeries;

  static constexpr size_t kPathCount = 2;
  static constexpr size_t kOutcomeCount = 3;

  // Owned by the registry; the arrays are indexed by ExecutionPath and by
  // the outcome of a status code.
  prometheus::Counter* executions_[kPathCount][kOutcomeCount];
  prometheus::Histogram* execution_seconds_[kPathCount];
  prometheus::Counter* input_bytes_[kPathCount];
  prometheus::Counter* output_bytes_[kPathCount];
  prometheus::Histogram* image_decode_seconds_;
  prometheus::Histogram* model_load_seconds_;
  prometheus::Family<prometheus::Gauge>* model_info_;
  // Makes adding a model's series and removing it one step each, so that a
  // series two sessions share is never removed while one still holds it.
  std::mutex model_info_mutex_;
};

// A loaded model's info series. Its value counts the holders of the same
// labels (two sessions on one device with the same model file and id), so
// it reads 1 in every ordinary case and disappears with its last holder.
class ModelInfoSeries {
 public:
  ~ModelInfoSeries();
  ModelInfoSeries(const ModelInfoSeries&) = delete;
  ModelInfoSeries& operator=(const ModelInfoSeries&) = delete;

 private:
  friend class EngineMetrics;

  // Made by RecordModelLoad, under the metrics' model_info_mutex_.
  ModelInfoSeries(EngineMetrics& metrics, prometheus::Gauge& gauge);

  EngineMetrics& metrics_;
  prometheus::Gauge& gauge_;
};

// The process's metrics for a session being opened: null when neither
// QUARVEL_HTTP_ADDRESS nor QUARVEL_METRICS_ADDRESS (the daemon's listener)
// is set, or when they cannot be made (logged at error level; the session
// then runs without metrics). The first call that finds a variable set
// makes them; later sessions share them, and they live until the process
// ends. Any thread.
EngineMetrics* MetricsForNewSession();

// The process's metrics in Prometheus's text format; FAILED when no session
// keeps any. Any thread.
Status RenderProcessMetrics(std::string& text);

// The bytes a call hands the engine: its tensors' and encoded images'.
uint64_t RequestBytes(const RequestBase& request,
                      const ImagesRequestBase* images_request);
// The bytes of a reply's outputs.
uint64_t ReplyBytes(const ReplyBase& reply);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_ENGINE_METRICS_H_
