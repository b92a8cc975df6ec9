// Replays a fuzz target's corpus without libFuzzer: every regular file of the
// directories named on the command line (and every file named directly) goes
// through LLVMFuzzerTestOneInput once, in name order. A target reports a
// fault by aborting, as under libFuzzer, so the test fails on the input that
// is named last in the output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The files to replay, sorted; false when an argument names nothing.
bool CollectInputs(int argc, char** argv, std::vector<std::string>* inputs) {
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry :
           std::filesystem::directory_iterator(path, error)) {
        if (entry.is_regular_file()) inputs->push_back(entry.path().string());
      }
    } else if (std::filesystem::is_regular_file(path, error)) {
      inputs->push_back(path.string());
    } else {
      std::fprintf(stderr, "no such corpus file or directory: %s\n", argv[i]);
      return false;
    }
    if (error) {
      std::fprintf(stderr, "reading %s: %s\n", argv[i],
                   error.message().c_str());
      return false;
    }
  }
  std::sort(inputs->begin(), inputs->end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  if (argc < 2 || !CollectInputs(argc, argv, &inputs)) {
    std::fprintf(stderr, "usage: %s corpus-dir-or-file...\n", argv[0]);
    return 2;
  }
  // An empty corpus would pass while testing nothing.
  if (inputs.empty()) {
    std::fprintf(stderr, "the corpus is empty\n");
    return 2;
  }
  for (const std::string& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot open %s\n", input.c_str());
      return 2;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(),
                 bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()),
                           bytes.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
