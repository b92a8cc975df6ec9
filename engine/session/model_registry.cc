/*
 * Keeps the models in a map under one mutex, and drops the registry's own references only after
 * unlocking, so that destroying a model does not hold up other calls.
 */
#include "session/model_registry.h"

#include <utility>

namespace quarvel {
namespace inference {

uint32_t ModelRegistry::Add(std::shared_ptr<TorchModel> model) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t id = next_id_++;
  models_.emplace(id, std::move(model));
  return id;
}

std::shared_ptr<TorchModel> ModelRegistry::Find(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = models_.find(id);
  return it == models_.end() ? nullptr : it->second;
}

bool ModelRegistry::Remove(uint32_t id) {
  std::shared_ptr<TorchModel> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = models_.find(id);
    if (it == models_.end()) return false;
    removed = std::move(it->second);
    models_.erase(it);
  }
  // The model is destroyed here, outside the lock.
  return true;
}

bool ModelRegistry::HandedOut(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // next_id_ is the id the next Add will give: after two Adds it is 3, so 1 and 2 answer true.
  return id >= 1 && id < next_id_;
}

void ModelRegistry::Clear() {
  std::map<uint32_t, std::shared_ptr<TorchModel>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // next_id_ is left alone, so ids given before a Clear are not reused.
    removed.swap(models_);
  }
}

}  // namespace inference
}  // namespace quarvel
