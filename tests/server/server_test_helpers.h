// Requests, model repositories and session set-up shared by the session,
// service and discovery tests, all of which run over the fake engine.
#ifndef QUARVEL_TESTS_SERVER_SERVER_TEST_HELPERS_H_
#define QUARVEL_TESTS_SERVER_SERVER_TEST_HELPERS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_engine_control.h"
#include "qv_service.pb.h"
#include "serving/core/server.h"
#include "test_support.h"
#include "tests/support/protocol_builders.h"

namespace quarvel {
namespace serving {

using testutil::MakeTensor;

// Two tensors of different types, the second holding a zero byte, so that
// an echo that loses a byte, a type or a dimension shows.
inline qv_serving::PredictRequest TwoTensorRequest() {
  qv_serving::PredictRequest request;
  *request.add_data() =
      MakeTensor(qv_serving::QV_FLOAT32, {1, 2},
                 std::string("\x00\x00\x80\x3f\x00\x00\x00\x40", 8));
  *request.add_data() =
      MakeTensor(qv_serving::QV_UINT8, {3}, std::string("a\0b", 3));
  return request;
}

// A model version directory with its model file, in a temporary directory.
class ModelRepository {
 public:
  explicit ModelRepository(const std::string& version_dir = "models/resnet/3",
                           const std::string& model_name = "resnet")
      : version_path_(root_.MakeDirectories(version_dir)),
        model_name_(model_name) {
    root_.WriteFile(version_dir + "/" + model_name, "model bytes");
  }

  const std::string& root() const { return root_.path(); }
  const std::string& version_path() const { return version_path_; }
  const std::string& model_name() const { return model_name_; }

  std::shared_ptr<QuarvelModel> Model() const {
    return std::make_shared<QuarvelModel>(model_name_, version_path_, "3", 0);
  }

 private:
  testutil::TempDirectory root_;
  std::string version_path_;
  std::string model_name_;
};

// Opens the device and loads the repository's model under script; the
// script's load settings must let the load succeed.
inline void OpenAndLoad(const ModelRepository& repository,
                        const fake_engine::Script& script = {}) {
  fake_engine::SetScript(script);
  Session& session = Session::Instance();
  ASSERT_TRUE(session.CreatDeviceSession("Oribex", 0).ok());
  ASSERT_TRUE(session.Warmup(repository.Model()).ok());
}

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_TESTS_SERVER_SERVER_TEST_HELPERS_H_
