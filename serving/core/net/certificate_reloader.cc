/*
 * Keeps a checked set of TLS files in memory and swaps in a new one when the files on disk change.
 * Load reads and checks the first set before any object exists; from then on one thread repeats
 * that through Reread. A set that passes goes into served_ and raises generation_, both under
 * mutex_. Fetch and ServedSince compare generation numbers rather than file contents to tell
 * whether a caller is behind.
 */
#include "serving/core/net/certificate_reloader.h"

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

std::unique_ptr<CertificateReloader> CertificateReloader::Load(
    const NetworkSettings& settings, std::chrono::milliseconds interval) {
  TlsFiles files;
  std::string summary;
  std::string error;
  if (!ReadTlsFiles(settings, &files, &error) ||
      !CheckTlsFiles(settings, files, &summary, &error)) {
    SERVING_LOG_ERROR << error;
    return nullptr;
  }
  SERVING_LOG_INFO << "TLS certificate \"" << settings.tls_cert_file
                   << "\": " << summary;
  return std::unique_ptr<CertificateReloader>(
      new CertificateReloader(settings, files, interval));
}

// served_ and last_read_ start equal, so a first reread of unchanged files ends early. The thread
// member is declared last and so starts after every field it uses is built.
CertificateReloader::CertificateReloader(const NetworkSettings& settings,
                                         const TlsFiles& files,
                                         std::chrono::milliseconds interval)
    : settings_(settings),
      interval_(interval),
      served_(files),
      last_read_(files),
      reread_thread_(&CertificateReloader::RereadEvery, this) {}

CertificateReloader::~CertificateReloader() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's test of
    // stopping_ and its wait, which would delay the join by up to a whole interval.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  reread_thread_.join();
}

bool CertificateReloader::ServedSince(std::uint64_t known,
                                      std::uint64_t* generation,
                                      TlsFiles* files) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (known == generation_) return false;
  *generation = generation_;
  *files = served_;
  return true;
}

grpc_ssl_certificate_config_reload_status CertificateReloader::Fetch(
    grpc_ssl_server_certificate_config** config) {
  // Held until the config is made, because the pair points into served_'s strings.
  std::lock_guard<std::mutex> lock(mutex_);
  if (fetched_ == generation_) {
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
  }
  const grpc_ssl_pem_key_cert_pair pair{served_.private_key.c_str(),
                                        served_.certificate_chain.c_str()};
  // gRPC insists on authorities in a reloaded config even where it asks
  // for no client certificate; there the server's own chain stands in,
  // and nothing is ever verified against it. The config copies the strings.
  const std::string& authorities = served_.client_authorities.empty()
                                       ? served_.certificate_chain
                                       : served_.client_authorities;
  *config =
      grpc_ssl_server_certificate_config_create(authorities.c_str(), &pair, 1);
  // From generation_ 1 and fetched_ 0, the first call answers NEW and the next UNCHANGED; two
  // swaps before another call give 3 against 1, so only the latest set is handed over.
  fetched_ = generation_;
  return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
}

void CertificateReloader::RereadEvery() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_requested_.wait_for(lock, interval_,
                                   [this] { return stopping_; })) {
    // Files are read and checked unlocked, so handshakes calling Fetch don't wait for the disk.
    lock.unlock();
    Reread();
    lock.lock();
  }
}

void CertificateReloader::Reread() {
  TlsFiles files;
  std::string problem;
  if (!ReadTlsFiles(settings_, &files, &problem)) {
    last_read_ok_ = false;
    if (problem != last_read_error_) {
      last_read_error_ = problem;
      Refuse(problem);
    }
    return;
  }
  if (last_read_ok_ && files == last_read_) return;
  // Remembered before the check, so a refused set isn't judged again while it stays the same.
  last_read_ = files;
  last_read_ok_ = true;
  last_read_error_.clear();
  std::string summary;
  if (!CheckTlsFiles(settings_, files, &summary, &problem)) {
    Refuse(problem);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (files == served_) return;  // back to the set served all along
    served_ = files;
    ++generation_;
  }
  SERVING_LOG_INFO << "new TLS certificate \"" << settings_.tls_cert_file
                   << "\" picked up for new connections: " << summary;
}

void CertificateReloader::Refuse(const std::string& problem) {
  SERVING_LOG_WARNING << problem
                      << "; new connections keep the TLS certificate served "
                         "before until the files hold a valid set again";
}

}  // namespace serving
}  // namespace quarvel
