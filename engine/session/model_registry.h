// The models a session has loaded, by id.
#ifndef QUARVEL_ENGINE_MODEL_REGISTRY_H_
#define QUARVEL_ENGINE_MODEL_REGISTRY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace quarvel {
namespace inference {

class TorchModel;

// Ids start at 1 and only grow, so a released id never names a later model.
// The daemon serialises its calls, but the registry takes its own lock so
// that a release on the shutdown path cannot race a lookup. A model that is
// running stays alive through the pointer Find gave out, even if it is
// released meanwhile. Any thread.
class ModelRegistry {
 public:
  uint32_t Add(std::shared_ptr<TorchModel> model);
  // Null when no model has that id.
  std::shared_ptr<TorchModel> Find(uint32_t id) const;
  // False when no model has that id.
  bool Remove(uint32_t id);
  // True when Add gave out `id` at some time, whether or not it is loaded.
  bool HandedOut(uint32_t id) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  uint32_t next_id_ = 1;                                    // guarded by mutex_
  std::map<uint32_t, std::shared_ptr<TorchModel>> models_;  // guarded by mutex_
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_MODEL_REGISTRY_H_
