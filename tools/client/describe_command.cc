/*
 * Fetches a model's metadata with one HTTP GET through libcurl and prints it as a table or as one
 * JSON line. RunDescribe builds the URL from escaped path segments, lets AppendBody collect the
 * reply and then checks in turn the transfer, the HTTP status and the JSON; only a reply that
 * passes all three reaches PrintTable or the JSON output. Each failure goes through ReportError
 * and ends with kExitRpcError.
 */
#include "tools/client/describe_command.h"

#include <curl/curl.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <memory>
#include <vector>

#include "tools/client/exit_codes.h"
#include "tools/common/json_output.h"

namespace quarvel {
namespace tools {
namespace {

// Without --timeout a listener that never answers must not hang the client.
constexpr long kDefaultTimeoutSeconds = 10;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// libcurl may call this several times per reply, with data that is not NUL-terminated, so the
// length is passed along. Returning anything but the number of bytes received would make libcurl
// abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The path segment `text`, percent-encoded.
std::string Escaped(CURL* curl, const std::string& text) {
  // Escaping keeps the text one path segment: a/b becomes a%2Fb. The result is allocated by
  // libcurl and has to go back through curl_free, after it has been copied.
  char* escaped =
      curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string result = escaped ? escaped : "";
  curl_free(escaped);
  return result;
}

// "FP32", or "?" when the listener does not know (a model without a
// signature).
std::string Field(const Json& tensor, const char* key) {
  const auto it = tensor.find(key);
  if (it == tensor.end()) return "?";
  // Strings are returned bare, since dump() would put quotes round them. Arrays are joined by
  // hand, so a shape prints as [1, 3, 224]; other values fall back to their JSON text.
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return it->dump();
  std::string shape = "[";
  for (size_t i = 0; i < it->size(); ++i) {
    shape += (i > 0 ? ", " : "") + (*it)[i].dump();
  }
  return shape + "]";
}

void PrintTable(const Json& metadata) {
  std::vector<std::string> versions;
  for (const Json& version : metadata.value("versions", Json::array())) {
    versions.push_back(version.is_string() ? version.get<std::string>()
                                           : version.dump());
  }
  std::string version_text;
  for (const std::string& version : versions) {
    version_text += (version_text.empty() ? "" : ", ") + version;
  }
  std::cout << "model " << metadata.value("name", "?") << ", versions "
            << (version_text.empty() ? "(none)" : version_text) << ", platform "
            << metadata.value("platform", "?") << "\n";
  struct Row {
    std::string kind, name, datatype, shape;
  };
  std::vector<Row> rows;
  for (const char* kind : {"input", "output"}) {
    for (const Json& tensor :
         metadata.value(std::string(kind) + "s", Json::array())) {
      rows.push_back({kind, Field(tensor, "name"), Field(tensor, "datatype"),
                      Field(tensor, "shape")});
    }
  }
  // Starts at the length of the heading "name", so short names cannot make the column narrower
  // than its title.
  size_t name_width = 4;
  for (const Row& row : rows)
    name_width = std::max(name_width, row.name.size());
  // std::left stays in force for the rows below, while setw holds for one item only and is
  // repeated.
  std::cout << std::left << std::setw(8) << "" << std::setw(name_width + 2)
            << "name" << std::setw(10) << "datatype"
            << "shape\n";
  for (const Row& row : rows) {
    std::cout << std::setw(8) << row.kind << std::setw(name_width + 2)
              << row.name << std::setw(10) << row.datatype << row.shape << "\n";
  }
}

}  // namespace

int RunDescribe(const CallOptions& call, const DescribeOptions& options) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (curl == nullptr) {
    return ReportError(call, kExitRpcError, "cannot start an HTTP client");
  }
  std::string url = "http://" + options.http + "/v2/models/" +
                    Escaped(curl.get(), options.model);
  if (!options.version.empty()) {
    url += "/versions/" + Escaped(curl.get(), options.version);
  }
  std::string body;
  // libcurl takes milliseconds: 2.5 seconds becomes 2500, and no --timeout gives 10000.
  const long timeout_ms = call.timeout_seconds > 0
                              ? static_cast<long>(call.timeout_seconds * 1000)
                              : kDefaultTimeoutSeconds * 1000;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl.get());
  // Catches transport failures only. A 404 still counts as CURLE_OK here, which is why the status
  // is tested separately below.
  if (result != CURLE_OK) {
    return ReportError(call, kExitRpcError,
                       "cannot get " + url + ": " + curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // With exceptions turned off, text that is not JSON yields a discarded value, for which
  // is_object() is false. The raw body can then still be quoted, cut to its first line.
  const Json metadata = Json::parse(body, nullptr, false);
  if (status != 200) {
    const std::string why = metadata.is_object() && metadata.contains("error")
                                ? metadata["error"].dump()
                                : body.substr(0, body.find('\n'));
    return ReportError(
        call, kExitRpcError,
        "GET " + url + " answered " + std::to_string(status) + ": " + why);
  }
  if (!metadata.is_object()) {
    return ReportError(call, kExitRpcError,
                       "GET " + url + " answered what is not a JSON object");
  }
  if (call.json) {
    PrintJsonLine(std::cout, metadata);
  } else {
    PrintTable(metadata);
  }
  return kExitOk;
}

}  // namespace tools
}  // namespace quarvel
