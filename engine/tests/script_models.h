// TorchScript model files for the engine tests, made with libtorch itself so
// that the tests need no Python. The one test source that includes
// libtorch's script headers.
#ifndef QUARVEL_ENGINE_TESTS_SCRIPT_MODELS_H_
#define QUARVEL_ENGINE_TESTS_SCRIPT_MODELS_H_

#include <string>
#include <vector>

namespace quarvel {
namespace inference {
namespace test {

// Saves a module whose methods are the TorchScript `source` (which defines
// at least forward) to a new file and gives its path. As in Python,
// `raise ValueError(message)` raises an exception of that type. Each name of
// `tensor_attributes` is a tensor attribute of the module, float32 [0.0]
// at first, which the source may read and assign.
std::string SaveScriptModel(
    const std::string& source,
    const std::vector<std::string>& tensor_attributes = {});

// The same with `signature` as the archive's signature file, the way the
// signing script writes it.
std::string SaveSignedModel(const std::string& source,
                            const std::string& signature);

// Saves a module whose forward is `source` and that holds an int attribute
// `calls`, starting at 0, and an int attribute `first`.
std::string SaveCountingModel(const std::string& source,
                              const std::string& signature);

// Saves a signed model of a convolution, batch norm, ReLU and a linear
// layer over float32 [N, 3, 8, 8] images, with random weights and running
// statistics: the layers that freezing and optimizing for inference fold
// and rewrite. Warmed up on [2, 3, 8, 8]; its output is float32 [N, 5].
std::string SaveConvBnModel();

// Saves a signed model over float32 [N, 2, 3, 3] that returns x + 1, and
// would run a convolution and a batch norm of mismatched sizes only for N
// over 1000. Freezing folds the two however the branch goes, and fails.
// Warmed up on [1, 2, 3, 3].
std::string SaveUnfreezableModel();

}  // namespace test
}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_TESTS_SCRIPT_MODELS_H_
