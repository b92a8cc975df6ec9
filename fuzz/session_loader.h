// For fuzz targets that drive Session::Predict: opens the daemon's session
// on a model file made for the purpose (once per process), and runs each
// input that parses as a request through it.
#ifndef QUARVEL_FUZZ_SESSION_LOADER_H_
#define QUARVEL_FUZZ_SESSION_LOADER_H_

#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "qv_service.pb.h"
#include "serving/core/server.h"

// write_model writes the model to the path it is given. The file is removed
// again right after the load, the only time the engine reads it; a failure
// anywhere aborts.
inline bool LoadModelIntoSession(
    const std::function<void(const std::string& model_file)>& write_model) {
  const char* base = std::getenv("TMPDIR");
  std::string directory =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/quarvel-fuzz-XXXXXX";
  QUARVEL_FUZZ_CHECK(mkdtemp(directory.data()) != nullptr, "mkdtemp");
  const std::string model_name = "model";
  const std::string model_file = directory + "/" + model_name;
  write_model(model_file);

  quarvel::serving::Session& session = quarvel::serving::Session::Instance();
  const bool loaded =
      session.CreatDeviceSession("Oribex", 0).ok() &&
      session
          .Warmup(std::make_shared<quarvel::serving::QuarvelModel>(
              model_name, directory, "1", 0))
          .ok();
  unlink(model_file.c_str());
  rmdir(directory.c_str());
  QUARVEL_FUZZ_CHECK(loaded, "opening the session and loading the model");
  return true;
}

// Parses `data` into *request and answers it into *reply through
// Session::Predict, as a client's call would be; the call's status, or
// nothing for bytes that are not a request.
inline std::optional<quarvel::inference::Status> PredictParsedRequest(
    const uint8_t* data, size_t size, qv_serving::PredictRequest* request,
    qv_serving::PredictReply* reply) {
  if (size > INT_MAX) return std::nullopt;
  if (!request->ParseFromArray(data, static_cast<int>(size))) {
    return std::nullopt;
  }
  return quarvel::serving::Session::Instance().Predict(*request, *reply);
}

#endif  // QUARVEL_FUZZ_SESSION_LOADER_H_
