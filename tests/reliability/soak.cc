// quarvel-soak: starts the daemon over the real engine on an identity model
// and drives it with a mix of valid and invalid calls from several callers,
// checking every answer. It prints the daemon's resident size (VmRSS) after
// the first count of calls and after the total, and the growth between the
// two: a daemon that keeps something of every call grows with the count.
//
//   quarvel-soak [--first=20000] [--total=200000] [--callers=8]
//                [--max_growth_percent=P]
//
// Exit status: 0 when every call got the answer it should and the daemon
// exited 0 on SIGTERM (and, given --max_growth_percent, the growth stayed
// within it); 1 otherwise; 2 for a bad command line.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "test_images.h"

namespace quarvel {
namespace reliability {
namespace {

struct Settings {
  int64_t first = 20000;
  int64_t total = 200000;
  int64_t callers = 8;
  std::optional<double> max_growth_percent;
};

// One kind of call of the mix, and the code it must be answered with.
struct CallKind {
  const char* name;
  qv_serving::PredictRequest request;
  grpc::StatusCode code;
};

// Valid calls are most of the mix; among the invalid ones, one costs the
// daemon a 48 MiB pixel buffer before it is refused, which is where a leak
// would show first.
std::vector<CallKind> CallMix() {
  using grpc::StatusCode;
  qv_serving::PredictRequest short_bytes;
  *short_bytes.add_data() =
      MakeTensor(qv_serving::QV_FLOAT32, {4, 16}, std::string(255, 'x'));
  qv_serving::PredictRequest unknown_type = DistinctRequest(1, 1);
  unknown_type.mutable_data(0)->set_tensor_type(
      static_cast<qv_serving::DataType>(99));
  qv_serving::PredictRequest too_many = DistinctRequest(2, 2);
  *too_many.add_data() = too_many.data(0);
  qv_serving::PredictRequest not_an_image;
  not_an_image.add_images()->add_images("neither JPEG nor PNG");
  qv_serving::PredictRequest huge_header;
  huge_header.add_images()->add_images(
      inference::test::PatchPngSize(SamplePng(), 100000, 100000));
  qv_serving::PredictRequest short_image;
  short_image.add_images()->add_images(
      inference::test::PatchPngSize(SamplePng(), 4096, 4096));
  // The valid tensor requests are made per call, with distinct bytes.
  return {
      {"tensor", {}, StatusCode::OK},
      {"image", SampleImageRequest(), StatusCode::OK},
      {"tensor", {}, StatusCode::OK},
      {"short bytes", short_bytes, StatusCode::INVALID_ARGUMENT},
      {"tensor", {}, StatusCode::OK},
      {"unknown type", unknown_type, StatusCode::INVALID_ARGUMENT},
      {"too many inputs", too_many, StatusCode::INVALID_ARGUMENT},
      {"not an image", not_an_image, StatusCode::INVALID_ARGUMENT},
      {"huge header", huge_header, StatusCode::INVALID_ARGUMENT},
      {"image shorter than its header", short_image,
       StatusCode::INVALID_ARGUMENT},
  };
}

bool ParseSettings(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const size_t equals = argument.find('=');
    if (argument.rfind("--", 0) != 0 || equals == std::string::npos) {
      return false;
    }
    const std::string name = argument.substr(2, equals - 2);
    const std::string value = argument.substr(equals + 1);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') return false;
    if (name == "first") {
      settings->first = static_cast<int64_t>(number);
    } else if (name == "total") {
      settings->total = static_cast<int64_t>(number);
    } else if (name == "callers") {
      settings->callers = static_cast<int64_t>(number);
    } else if (name == "max_growth_percent") {
      settings->max_growth_percent = number;
    } else {
      return false;
    }
  }
  return settings->first > 0 && settings->total > settings->first &&
         settings->callers > 0;
}

// Drives the daemon and prints the figures; true when all went as it should.
bool Soak(const Settings& settings) {
  ServingDaemon daemon(kIdentityModel, testutil::Engine::kReal);
  if (!daemon.started()) return false;
  const std::vector<CallKind> mix = CallMix();

  std::atomic<int64_t> next_call{0};
  std::atomic<int64_t> completed{0};
  std::atomic<int64_t> wrong_answers{0};
  std::atomic<int64_t> rss_after_first{-1};
  std::mutex print_mutex;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int64_t caller = 0; caller < settings.callers; ++caller) {
    callers.emplace_back([&, caller] {
      const std::shared_ptr<grpc::Channel> channel = daemon.NewChannel();
      const auto stub = qv_serving::QVService::NewStub(channel);
      for (int64_t call = next_call++; call < settings.total;
           call = next_call++) {
        const CallKind& kind = mix[call % mix.size()];
        const qv_serving::PredictRequest request =
            kind.request.data_size() + kind.request.images_size() > 0
                ? kind.request
                : DistinctRequest(static_cast<uint32_t>(caller),
                                  static_cast<uint32_t>(call));
        qv_serving::PredictReply reply;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
        const grpc::Status status = stub->Predict(&context, request, &reply);
        bool right = status.error_code() == kind.code;
        if (right && status.ok()) {
          right = request.images_size() > 0 ? bool(IsSampleImage(reply))
                                            : bool(IsEcho(request, reply));
        }
        if (!right && wrong_answers++ < 5) {
          std::lock_guard<std::mutex> lock(print_mutex);
          std::printf("soak: call %lld (%s) answered %d %s\n",
                      static_cast<long long>(call), kind.name,
                      static_cast<int>(status.error_code()),
                      status.error_message().c_str());
        }
        if (++completed == settings.first) {
          rss_after_first = ProcStatusField(daemon.pid(), "VmRSS");
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  const double seconds = SecondsSince(start);
  const int64_t rss_after_total = ProcStatusField(daemon.pid(), "VmRSS");
  const double growth = 100.0 *
                        static_cast<double>(rss_after_total - rss_after_first) /
                        static_cast<double>(rss_after_first);

  std::printf("soak: VmRSS after %lld calls: %s\n",
              static_cast<long long>(settings.first),
              KilobytesText(rss_after_first).c_str());
  std::printf("soak: VmRSS after %lld calls: %s\n",
              static_cast<long long>(settings.total),
              KilobytesText(rss_after_total).c_str());
  std::printf(
      "soak: growth %.1f%%; VmHWM %s; %lld callers, %.0f calls/s; "
      "%lld wrong answers\n",
      growth, KilobytesText(ProcStatusField(daemon.pid(), "VmHWM")).c_str(),
      static_cast<long long>(settings.callers), settings.total / seconds,
      static_cast<long long>(wrong_answers.load()));

  bool ok = wrong_answers == 0;
  if (settings.max_growth_percent && growth > *settings.max_growth_percent) {
    std::printf("soak: the growth is over the bound of %.1f%%\n",
                *settings.max_growth_percent);
    ok = false;
  }
  const std::optional<int> exit_status = daemon.process().SendSignal(SIGTERM)
                                             ? daemon.process().WaitForExit()
                                             : std::nullopt;
  if (!exit_status || !WIFEXITED(*exit_status) ||
      WEXITSTATUS(*exit_status) != 0) {
    std::printf("soak: the daemon did not exit 0 on SIGTERM\n");
    ok = false;
  }
  return ok;
}

}  // namespace
}  // namespace reliability
}  // namespace quarvel

int main(int argc, char** argv) {
  quarvel::reliability::Settings settings;
  if (!quarvel::reliability::ParseSettings(argc, argv, &settings)) {
    std::printf(
        "usage: quarvel-soak [--first=N] [--total=N] [--callers=N] "
        "[--max_growth_percent=P]\n"
        "  N > 0, total > first\n");
    return 2;
  }
  return quarvel::reliability::Soak(settings) ? 0 : 1;
}
