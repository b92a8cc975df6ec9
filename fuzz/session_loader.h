// Opens the daemon's session on a model file made for the purpose, for fuzz
// targets that drive Session::Predict. Called once per process.
#ifndef QUARVEL_FUZZ_SESSION_LOADER_H_
#define QUARVEL_FUZZ_SESSION_LOADER_H_

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "fuzz_check.h"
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

#endif  // QUARVEL_FUZZ_SESSION_LOADER_H_
