/*
 * Sets up the process's Prometheus metrics and updates them as sessions load and run models. A new
 * session asks for the metrics; the address in the environment is parsed, and the first session
 * with a usable one starts a single shared endpoint holding registry, metrics and HTTP listener.
 * Recording then goes through child pointers resolved at construction, while scrapes serialize the
 * registry on the listener's thread. Model info series are the exception: they come and go with
 * their models, under a mutex. Two helpers add up the request and reply bytes that are fed to the
 * counters.
 */
#include "http/engine_metrics.h"

#include <arpa/inet.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "http/http_listener.h"
#include "qv_log.h"

// Set by the build from the project's version and the libtorch it found.
#ifndef QUARVEL_VERSION
#error "QUARVEL_VERSION must name the project version"
#endif
#ifndef QUARVEL_LIBTORCH_VERSION
#error "QUARVEL_LIBTORCH_VERSION must name the libtorch version"
#endif

namespace quarvel {
namespace inference {
namespace {

constexpr char kAddressVariable[] = "QUARVEL_METRICS_ADDRESS";
constexpr char kMetricsPath[] = "/metrics";
// Indexed by the value of ExecutionPath, so the order must follow that enum: kTensor is 0, kImages
// is 1.
constexpr const char* kPathNames[] = {"tensor", "images"};
// Indexed by what OutcomeIndex returns; reordering one without the other would mislabel the
// counters.
constexpr const char* kOutcomeNames[] = {"success", "invalid_inputs", "failed"};

// From a trivial model's 100 µs to a minute, the longest call a client is
// likely to wait for.
const prometheus::Histogram::BucketBoundaries kCallBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
    0.1,    0.25,    0.5,    1,     2.5,    5,     10,   25,    60};
// Loading takes from milliseconds for a small model to minutes for a large
// one read from a slow disk.
const prometheus::Histogram::BucketBoundaries kLoadBuckets = {
    0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 60, 120, 300};

// Folds the status codes into three outcomes, which keeps the number of series fixed: a code that
// is neither SUCCESS nor INVALID_INPUTS counts as "failed", including one added later.
size_t OutcomeIndex(StatusCode code) {
  switch (code) {
    case SUCCESS:
      return 0;
    case INVALID_INPUTS:
      return 1;
    default:
      return 2;
  }
}

// The clock is steady, so a change of the system time cannot make a duration negative. The result
// is in fractional seconds, the unit of the buckets: 1500 µs gives 0.0015, which falls in the
// bucket up to 0.0025.
double SecondsSince(MetricsClock::time_point start) {
  return std::chrono::duration<double>(MetricsClock::now() - start).count();
}

// Where the operator asked for the metrics to be served.
struct ListenAddress {
  // Keeps the brackets of an IPv6 address, which HttpListener::Start expects and strips itself.
  std::string host;
  uint16_t port = 0;
};

// Reads `text` as HOST:PORT, HOST a dotted IPv4 address or an IPv6 address
// in brackets, and PORT a decimal number up to 65535 (0 takes any free
// port). Gives why not, or empty. No bare port, host name or list: the
// listener listens on the one address the operator wrote and nothing more.
std::string ParseListenAddress(const std::string& text,
                               ListenAddress* address) {
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:9464"
  // splits into "[::1]" and "9464". A bare "::1" splits into ":" and "1" and is refused as a host.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "it has no \":PORT\"";
  const std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  in_addr parsed;
  in6_addr parsed6;
  // More than two characters means that something stands between the brackets; "[]" is tried as
  // IPv4 and fails.
  const bool bracketed =
      host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed ? inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(),
                            &parsed6) != 1
                : inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    return "\"" + host +
           "\" is not an IPv4 address such as 127.0.0.1 nor an IPv6 address "
           "in brackets such as [::1]";
  }
  // At most five digits, so strtoul cannot overflow, and digits alone, since strtoul would also
  // take a sign or leading spaces. "70000" passes here and is stopped by the range check; "-1" and
  // an empty port are not valid at all.
  bool valid = !port.empty() && port.size() <= 5;
  for (const char c : port) valid = valid && c >= '0' && c <= '9';
  const unsigned long value =
      valid ? std::strtoul(port.c_str(), nullptr, 10) : 0;
  if (!valid || value > 65535) {
    return "\"" + port + "\" is not a port number from 0 to 65535";
  }
  // Written only after both halves have passed, so a refused text leaves the caller's address
  // untouched.
  address->host = host;
  address->port = static_cast<uint16_t>(value);
  return std::string();
}

// What the first session with metrics starts; made once and never
// destroyed, so that sessions on any thread may record, and the server's
// thread render, until the process ends.
struct MetricsEndpoint {
  // The text as the operator wrote it, not the parsed form; later sessions are compared with it
  // character by character.
  std::string address;
  std::shared_ptr<prometheus::Registry> registry;
  std::unique_ptr<EngineMetrics> metrics;
  // Declared last, so destroyed first: when a start fails half-way, the server's thread is stopped
  // before the registry its handler reads goes away.
  std::unique_ptr<HttpListener> listener;
};

// Held during the whole start, so that two sessions opening at once cannot both try to bind the
// address.
std::mutex g_endpoint_mutex;
MetricsEndpoint* g_endpoint = nullptr;  // guarded by g_endpoint_mutex

// Registers the metrics and serves them at `address`; null, logged, when
// that cannot be done.
MetricsEndpoint* StartEndpoint(const std::string& text,
                               const ListenAddress& address) {
  auto endpoint = std::make_unique<MetricsEndpoint>();
  endpoint->address = text;
  std::string error;
  // Registration and allocation may throw; caught here, such a failure costs the session its
  // metrics rather than its opening.
  try {
    endpoint->registry = std::make_shared<prometheus::Registry>();
    endpoint->metrics = std::make_unique<EngineMetrics>(*endpoint->registry);
    prometheus::BuildGauge()
        .Name("quarvel_engine_build_info")
        .Help(
            "The engine's version and the libtorch it was built with; "
            "always 1")
        .Register(*endpoint->registry)
        .Add({{"version", QUARVEL_VERSION},
              {"libtorch", QUARVEL_LIBTORCH_VERSION}})
        .Set(1);
    endpoint->listener =
        HttpListener::Start(address.host, address.port, &error);
    // The listener already answers by now; a scrape that arrives before the route is added gets
    // 404. The handler holds a plain reference to the registry, which stays valid because a
    // started endpoint is never freed.
    if (endpoint->listener != nullptr) {
      const prometheus::Registry& registry = *endpoint->registry;
      endpoint->listener->AddRoute(
          kMetricsPath, [&registry](const std::string&) {
            return HttpResponse{
                200, "text/plain; version=0.0.4; charset=utf-8",
                prometheus::TextSerializer().Serialize(registry.Collect())};
          });
    }
  } catch (const std::exception& e) {
    error = e.what();
    // An exception may come after the listener has started. Dropping it stops the server and leads
    // into the same failure branch as a refused bind.
    endpoint->listener.reset();
  }
  if (endpoint->listener == nullptr) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "cannot serve metrics on " << kAddressVariable << "=" << text << ": "
        << error << ". The session runs without metrics";
    return nullptr;
  }
  // Logs the port the listener reports rather than the one asked for, so that with port 0 the
  // operator learns which one the kernel chose.
  QV_LOG(kSubmoduleInference, kLogLevelInfo)
      << "serving metrics at http://" << address.host << ":"
      << endpoint->listener->port() << kMetricsPath;
  // Gives up ownership on purpose: the caller stores the pointer for the life of the process.
  return endpoint.release();
}

}  // namespace

EngineMetrics::EngineMetrics(prometheus::Registry& registry) {
  auto& executions = prometheus::BuildCounter()
                         .Name("quarvel_engine_executions_total")
                         .Help("Model executions by input path and outcome")
                         .Register(registry);
  auto& execution_seconds =
      prometheus::BuildHistogram()
          .Name("quarvel_engine_execution_duration_seconds")
          .Help(
              "Time of each successful model execution, from the call to "
              "the filled reply, image decoding included")
          .Register(registry);
  auto& input_bytes =
      prometheus::BuildCounter()
          .Name("quarvel_engine_input_bytes_total")
          .Help("Bytes of the tensors and encoded images of every execution")
          .Register(registry);
  auto& output_bytes =
      prometheus::BuildCounter()
          .Name("quarvel_engine_output_bytes_total")
          .Help("Bytes of the outputs of successful executions")
          .Register(registry);
  // Creates each combination up front, 2 paths by 3 outcomes making 6 execution counters, so they
  // show as 0 before the first call and recording needs no lookup.
  for (size_t path = 0; path < kPathCount; ++path) {
    const std::string path_name = kPathNames[path];
    for (size_t outcome = 0; outcome < kOutcomeCount; ++outcome) {
      executions_[path][outcome] = &executions.Add(
          {{"path", path_name}, {"outcome", kOutcomeNames[outcome]}});
    }
    execution_seconds_[path] =
        &execution_seconds.Add({{"path", path_name}}, kCallBuckets);
    input_bytes_[path] = &input_bytes.Add({{"path", path_name}});
    output_bytes_[path] = &output_bytes.Add({{"path", path_name}});
  }
  image_decode_seconds_ =
      &prometheus::BuildHistogram()
           .Name("quarvel_engine_image_decode_duration_seconds")
           .Help("Time to decode the image batches of one execution")
           .Register(registry)
           .Add({}, kCallBuckets);
  model_load_seconds_ = &prometheus::BuildHistogram()
                             .Name("quarvel_engine_model_load_duration_seconds")
                             .Help("Time to load a model file")
                             .Register(registry)
                             .Add({}, kLoadBuckets);
  // Keeps the family itself, not a child: its labels are known only when a model loads, so it has
  // no series until then.
  model_info_ = &prometheus::BuildGauge()
                     .Name("quarvel_engine_model_info")
                     .Help(
                         "The models loaded now: their device, file and "
                         "id; 1 while loaded")
                     .Register(registry);
}

void EngineMetrics::RecordExecution(ExecutionPath path, StatusCode code,
                                    MetricsClock::time_point start,
                                    uint64_t input_bytes,
                                    uint64_t output_bytes) {
  const size_t p = static_cast<size_t>(path);
  // Failed calls still count below, in the outcome counter and in the input bytes.
  if (code == SUCCESS) execution_seconds_[p]->Observe(SecondsSince(start));
  executions_[p][OutcomeIndex(code)]->Increment();
  input_bytes_[p]->Increment(static_cast<double>(input_bytes));
  output_bytes_[p]->Increment(static_cast<double>(output_bytes));
}

void EngineMetrics::RecordImageDecode(MetricsClock::time_point start) {
  image_decode_seconds_->Observe(SecondsSince(start));
}

std::unique_ptr<ModelInfoSeries> EngineMetrics::RecordModelLoad(
    MetricsClock::time_point start, uint32_t device_id, uint32_t model_id,
    const std::string& file_name) {
  model_load_seconds_->Observe(SecondsSince(start));
  try {
    // Covers both the Add and the increment in the constructor. Between the two the gauge may read
    // 0, and a holder releasing the same labels at that moment would remove it.
    std::lock_guard<std::mutex> lock(model_info_mutex_);
    // Add returns the existing gauge when the labels are already present, so two sessions with the
    // same device, file and id share one.
    prometheus::Gauge& gauge =
        model_info_->Add({{"device", std::to_string(device_id)},
                          {"file", file_name},
                          {"model_id", std::to_string(model_id)}});
    return std::unique_ptr<ModelInfoSeries>(new ModelInfoSeries(*this, gauge));
  } catch (const std::exception& e) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "cannot show model " << model_id << " on /metrics: " << e.what();
    return nullptr;
  }
}

ModelInfoSeries::ModelInfoSeries(EngineMetrics& metrics,
                                 prometheus::Gauge& gauge)
    : metrics_(metrics), gauge_(gauge) {
  gauge_.Increment();
}

ModelInfoSeries::~ModelInfoSeries() {
  std::lock_guard<std::mutex> lock(metrics_.model_info_mutex_);
  gauge_.Decrement();
  // With two holders the value goes from 2 to 1 and the series stays; the second release brings it
  // to 0 and removes it. Remove destroys the gauge, so gauge_ must not be touched afterwards.
  if (gauge_.Value() <= 0) metrics_.model_info_->Remove(&gauge_);
}

EngineMetrics* MetricsForNewSession() {
  const char* value = std::getenv(kAddressVariable);
  if (value == nullptr || *value == '\0') return nullptr;
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  const std::string text = value;
  ListenAddress address;
  // Parsed for every session, even when the endpoint is already running: a malformed address
  // leaves that session without metrics.
  const std::string problem = ParseListenAddress(text, &address);
  if (!problem.empty()) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << kAddressVariable << "=\"" << text
        << "\" is not an address to serve metrics on: " << problem
        << "; expected IPV4:PORT, e.g. 127.0.0.1:9464. The session runs "
           "without metrics";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_endpoint_mutex);
  if (g_endpoint == nullptr) {
    // A failed start leaves this null, so the next session tries again, for example once the port
    // is free.
    g_endpoint = StartEndpoint(text, address);
    return g_endpoint ? g_endpoint->metrics.get() : nullptr;
  }
  if (text != g_endpoint->address) {
    QV_LOG(kSubmoduleInference, kLogLevelWarning)
        << kAddressVariable << "=" << text
        << " is ignored: the process already serves its metrics on "
        << g_endpoint->address << ", and this session's are among them";
  }
  return g_endpoint->metrics.get();
}

uint64_t RequestBytes(const RequestBase& request,
                      const ImagesRequestBase* images_request) {
  // Summed in 64 bits, as several images with 32-bit sizes can together exceed 4 GiB.
  uint64_t bytes = 0;
  for (size_t t = 0; t < request.size(); ++t) {
    if (const InferTensorBase* tensor = request[t])
      bytes += tensor->data_size();
  }
  // A call without images passes null and adds nothing here.
  const size_t batch_count = images_request ? images_request->size() : 0;
  for (size_t b = 0; b < batch_count; ++b) {
    const InferImagesBase* batch = (*images_request)[b];
    if (batch == nullptr) continue;
    for (size_t i = 0; i < batch->batch_size(); ++i) {
      const void* data = nullptr;
      uint32_t size = 0;
      // An image that cannot be read from its batch is left out of the sum.
      if (batch->get(i, data, size)) bytes += size;
    }
  }
  return bytes;
}

uint64_t ReplyBytes(const ReplyBase& reply) {
  uint64_t bytes = 0;
  for (size_t o = 0; o < reply.size(); ++o) {
    // A null output counts as no bytes.
    if (const InferTensorBase* output = reply[o]) bytes += output->data_size();
  }
  return bytes;
}

}  // namespace inference
}  // namespace quarvel
