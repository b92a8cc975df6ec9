// The loaded models the metadata endpoint describes, and its answers to
// GET /v2/models/<name> and GET /v2/models/<name>/versions/<version>.
#ifndef QUARVEL_ENGINE_METADATA_INDEX_H_
#define QUARVEL_ENGINE_METADATA_INDEX_H_

#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "http/http_listener.h"
#include "http/model_metadata.h"

namespace quarvel {
namespace inference {

// The listener's prefix route the index answers.
constexpr char kModelsPath[] = "/v2/models/";

class PublishedModel;

// Models are published while loaded; any thread may publish, withdraw and
// ask at once (mutex_ guards the entries).
class ModelMetadataIndex {
 public:
  // The process's index, which every session publishes into and the
  // metrics listener answers from; never destroyed.
  static ModelMetadataIndex& Process();

  // Publishes a model under `identity` with `body` (MetadataBody) until the
  // returned handle is destroyed.
  std::unique_ptr<PublishedModel> Publish(ModelIdentity identity,
                                          nlohmann::json body);

  // The answer to a GET of `path` (without query), which lies under
  // kModelsPath: the metadata JSON, or 404 with a JSON error for a model
  // or version not loaded and a path of another form.
  HttpResponse Answer(const std::string& path) const;

 private:
  friend class PublishedModel;

  struct Entry {
    ModelIdentity identity;
    nlohmann::json body;
  };

  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // guarded by mutex_; newest last
};

// Withdraws its model from the index when destroyed.
class PublishedModel {
 public:
  ~PublishedModel();
  PublishedModel(const PublishedModel&) = delete;
  PublishedModel& operator=(const PublishedModel&) = delete;

 private:
  friend class ModelMetadataIndex;
  PublishedModel(ModelMetadataIndex& index,
                 std::list<ModelMetadataIndex::Entry>::iterator entry)
      : index_(index), entry_(entry) {}

  ModelMetadataIndex& index_;
  const std::list<ModelMetadataIndex::Entry>::iterator entry_;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_METADATA_INDEX_H_
