// The session the engine opens on a visible device: models run on the CPU.
#ifndef QUARVEL_ENGINE_CPU_SESSION_H_
#define QUARVEL_ENGINE_CPU_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "images/image_batch.h"
#include "model/input_views.h"
#include "model/torch_model.h"
#include "model/variant_choice.h"
#include "qv_inference.h"
#include "session/model_registry.h"
#include "threads/tuned_runner.h"

namespace quarvel {
namespace inference {

class EngineMetrics;

// No exception leaves an operation; each failure is a Status, logged once
// where it is found. The daemon serialises LoadModelFromFile and
// ExecuteModel; ReleaseModel and ReleaseDevice may come from any thread.
// After ReleaseDevice the session has no models but stays usable: the CPU
// holds nothing else to release.
class CpuSession : public InferSession {
 public:
  // `metrics` (the process's, never destroyed) records what the session
  // does; null records nothing. With a `tune_up_to` above 0, each forward
  // runs at the intra-op thread count a TunedRunner chooses within that
  // budget for its model and input shapes, warm-ups included; every call
  // must then come from the one thread that runs the models
  // (ThreadedSession). With 0, the counts stay as configured.
  CpuSession(uint32_t device_id, ImageLimits image_limits,
             EngineMetrics* metrics, uint64_t tune_up_to);

  Status ReleaseDevice() override;
  Status LoadModelFromFile(const std::string& file_name,
                           uint32_t& model_id) override;
  Status ReleaseModel(uint32_t model_id) override;
  Status ExecuteModel(uint32_t model_id, const RequestBase& request,
                      ReplyBase& reply) override;
  // Each image batch feeds the model input its input_index names, as one
  // uint8 [N, H, W, 3] RGB tensor; the request's tensors fill the other
  // inputs in order.
  Status ExecuteModel(uint32_t model_id,
                      const ImagesRequestBase& images_request,
                      const RequestBase& request, ReplyBase& reply) override;
  Status DescribeModel(uint32_t model_id,
                       ModelDescription& description) override;

 private:
  // Execute records the call in metrics_, if any, around ExecuteUnmetered.
  Status Execute(uint32_t model_id, const ImagesRequestBase* images_request,
                 const RequestBase& request, ReplyBase& reply);
  Status ExecuteUnmetered(uint32_t model_id,
                          const ImagesRequestBase* images_request,
                          const RequestBase& request, ReplyBase& reply);

  // Runs `model` on `inputs` at the tuned thread count, if tuning; a null
  // `reply` rehearses (a warm-up call).
  Status RunModel(TorchModel& model, const std::vector<InputView>& inputs,
                  ReplyBase* reply);
  // Warm-up's last step: times the thread counts on the warm-up inputs
  // until the tuner has settled on one for them, then runs that count;
  // adds the runs it made to `runs`.
  Status TuneThreads(TorchModel& model, const std::vector<InputView>& inputs,
                     int* runs);

  // Runs the count settled on for `model` on `inputs` a few times, so
  // that no client call pays for the change of count; adds the runs to
  // `runs`.
  Status RunSettledCount(TorchModel& model,
                         const std::vector<InputView>& inputs, int* runs);

  // What ChooseVariant runs `model` with on the warm-up `inputs`: the
  // thread search, single timed calls at a given count, and the count the
  // race settles; they outlive the choice only as long as `model` and
  // `inputs` do.
  VariantRunner VariantRunnerFor(TorchModel& model,
                                 const std::vector<InputView>& inputs);

  const uint32_t device_id_;
  const ImageLimits image_limits_;
  EngineMetrics* const metrics_;
  ModelRegistry models_;
  // Null without tuning. Used on the thread that runs the models only.
  const std::unique_ptr<TunedRunner> tuning_;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_CPU_SESSION_H_
