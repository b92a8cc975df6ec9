// TorchScript model files for the engine tests, made with libtorch itself so
// that the tests need no Python. The one test source that includes
// libtorch's script headers.
#ifndef QUARVEL_ENGINE_TESTS_SCRIPT_MODELS_H_
#define QUARVEL_ENGINE_TESTS_SCRIPT_MODELS_H_

#include <string>

namespace quarvel {
namespace inference {
namespace test {

// Saves a module whose methods are the TorchScript `source` (which defines
// at least forward) to a new file and gives its path.
std::string SaveScriptModel(const std::string& source);

// The same with `signature` as the archive's signature file, the way the
// signing script writes it.
std::string SaveSignedModel(const std::string& source,
                            const std::string& signature);

// Saves a module whose forward is `source` and that holds an int attribute
// `calls`, starting at 0, and an int attribute `first`.
std::string SaveCountingModel(const std::string& source,
                              const std::string& signature);

}  // namespace test
}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_TESTS_SCRIPT_MODELS_H_
