/*
 * Keeps the metadata of the currently loaded models and answers HTTP queries about them in JSON.
 * Publishing adds an entry and returns a handle whose destruction removes it, so an entry lasts as
 * long as its handle. Answers search the entries in publishing order, and one mutex guards the
 * list on all three paths.
 */
#include "http/metadata_index.h"

#include <optional>
#include <utility>
#include <vector>

namespace quarvel {
namespace inference {
namespace {

using Json = nlohmann::json;

constexpr char kVersionsSegment[] = "/versions/";
constexpr char kJsonType[] = "application/json";

// File names may hold any bytes; invalid UTF-8 goes out as U+FFFD.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

HttpResponse NotFound(const std::string& why) {
  return HttpResponse{404, kJsonType, Dump(Json{{"error", why}})};
}

}  // namespace

// Never destroyed, so a handle released late in process exit still finds the index and its mutex.
ModelMetadataIndex& ModelMetadataIndex::Process() {
  static ModelMetadataIndex* const index = new ModelMetadataIndex;
  return *index;
}

std::unique_ptr<PublishedModel> ModelMetadataIndex::Publish(
    ModelIdentity identity, Json body) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(Entry{std::move(identity), std::move(body)});
  // The handle keeps this iterator until it is destroyed, so it must stay valid while other
  // entries are added and erased.
  return std::unique_ptr<PublishedModel>(
      new PublishedModel(*this, std::prev(entries_.end())));
}

HttpResponse ModelMetadataIndex::Answer(const std::string& path) const {
  const std::string prefix = kModelsPath;
  // <name> or <name>/versions/<version>; neither may hold another slash.
  std::string name = path.compare(0, prefix.size(), prefix) == 0
                         ? path.substr(prefix.size())
                         : std::string();
  std::optional<std::string> version;  // none: the newest loaded
  // "resnet/versions/3" gives name "resnet" and version "3". "resnet/versions" lacks the closing
  // slash, stays whole as the name, and is refused for the slash in it.
  const size_t versions = name.find(kVersionsSegment);
  if (versions != std::string::npos) {
    version = name.substr(versions + std::string(kVersionsSegment).size());
    name.resize(versions);
  }
  if (name.empty() || name.find('/') != std::string::npos ||
      (version &&
       (version->empty() || version->find('/') != std::string::npos))) {
    return NotFound(
        "expected /v2/models/<name> or "
        "/v2/models/<name>/versions/<version>");
  }

  std::lock_guard<std::mutex> lock(mutex_);
  const Entry* found = nullptr;
  bool named = false;
  std::vector<std::string> loaded_versions;
  for (const Entry& entry : entries_) {
    if (entry.identity.name != name) continue;
    named = true;
    // An entry without a version is not listed, and only a query that names no version can find
    // it.
    if (!entry.identity.version.empty()) {
      loaded_versions.push_back(entry.identity.version);
    }
    // The newest entry that matches wins.
    if (!version || entry.identity.version == *version) found = &entry;
  }
  if (found == nullptr) {
    return NotFound(!named ? "no model named \"" + name + "\" is loaded"
                           : "model \"" + name + "\" has no version \"" +
                                 version.value_or("") + "\" loaded");
  }
  Json metadata = {{"name", name}, {"versions", loaded_versions}};
  // Keys in the published body replace "name" and "versions" if it has them too.
  metadata.update(found->body);
  return HttpResponse{200, kJsonType, Dump(metadata)};
}

PublishedModel::~PublishedModel() {
  std::lock_guard<std::mutex> lock(index_.mutex_);
  index_.entries_.erase(entry_);
}

}  // namespace inference
}  // namespace quarvel
