#include "serving/core/net/server_credentials.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>

#include <string>
#include <utility>

#include "serving/core/net/certificate_reloader.h"
#include "serving/core/net/tls_refusal_log.h"
#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

namespace {

using inference::FAILED;
using inference::Status;
using inference::SUCCESS;

// gRPC's SSL server credentials fed by a CertificateReloader. The reloader
// lives as long as these credentials, and the server that serves with them
// holds them until it is destroyed, so gRPC never calls back into a
// reloader that is gone.
class ReloadingServerCredentials final : public grpc::ServerCredentials {
 public:
  ReloadingServerCredentials(std::unique_ptr<CertificateReloader> reloader,
                             grpc_server_credentials* credentials)
      : reloader_(std::move(reloader)), credentials_(credentials) {}
  ~ReloadingServerCredentials() override {
    grpc_server_credentials_release(credentials_);
  }

  // The daemon authenticates callers by their certificates alone and never
  // installs a metadata processor.
  void SetAuthMetadataProcessor(
      const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

  static grpc_ssl_certificate_config_reload_status FetchConfig(
      void* reloader, grpc_ssl_server_certificate_config** config) {
    return static_cast<CertificateReloader*>(reloader)->Fetch(config);
  }

 private:
  // Called by the server as it starts, once per listening address.
  int AddPortToServer(const std::string& address,
                      grpc_server* server) override {
    return grpc_server_add_http2_port(server, address.c_str(), credentials_);
  }

  const std::unique_ptr<CertificateReloader> reloader_;
  grpc_server_credentials* const credentials_;  // owned, one reference
};

}  // namespace

Status MakeServerCredentials(
    const NetworkSettings& settings,
    std::shared_ptr<grpc::ServerCredentials>* credentials,
    CertificateReloader** reloader_out) {
  *reloader_out = nullptr;
  if (!settings.tls()) {
    *credentials = grpc::InsecureServerCredentials();
    return Status(SUCCESS);
  }
  std::unique_ptr<CertificateReloader> reloader = CertificateReloader::Load(
      settings, std::chrono::seconds(kCertificateRefreshSeconds));
  if (!reloader) return Status(FAILED);
  InstallTlsRefusalLog();
  const bool mutual = !settings.tls_client_ca_file.empty();
  grpc_ssl_server_credentials_options* options =
      grpc_ssl_server_credentials_create_options_using_config_fetcher(
          mutual ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                 : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE,
          &ReloadingServerCredentials::FetchConfig, reloader.get());
  grpc_server_credentials* c_credentials =
      options == nullptr
          ? nullptr
          : grpc_ssl_server_credentials_create_with_options(options);
  if (c_credentials == nullptr) {
    SERVING_LOG_ERROR << "the gRPC library refused the TLS settings";
    return Status(FAILED);
  }
  *reloader_out = reloader.get();
  *credentials = std::make_shared<ReloadingServerCredentials>(
      std::move(reloader), c_credentials);
  SERVING_LOG_INFO << (mutual ? "mutual TLS" : "TLS") << " with certificate "
                   << settings.tls_cert_file << ", read again every "
                   << kCertificateRefreshSeconds << " s";
  return Status(SUCCESS);
}

}  // namespace serving
}  // namespace quarvel
