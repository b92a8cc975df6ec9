// Certificate rotation: a thread of its own reads the TLS files again every
// kCertificateRefreshSeconds, checks them (CheckTlsFiles), and only a set
// that passes replaces the one gRPC serves. Files caught mid-rotation (a
// key renamed in before its certificate, a certificate half written, a pair
// that does not match) are logged once, as a warning that says why, and new
// connections keep the set served before until the files hold a valid one.
//
// gRPC takes the set through its SSL certificate-config callback, which it
// calls on its own threads as each new connection's handshake is prepared:
// Fetch hands over a set only when it differs from the one handed before.
//
// Threads: Load runs on any thread (the main one at start); the reread
// thread runs from Load until destruction; Fetch runs on gRPC's threads.
// mutex_ guards the served set and its generation; the reread thread alone
// uses the last_* members.
#ifndef QUARVEL_SERVING_CORE_NET_CERTIFICATE_RELOADER_H_
#define QUARVEL_SERVING_CORE_NET_CERTIFICATE_RELOADER_H_

#include <grpc/grpc_security.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serving/core/net/network_settings.h"
#include "serving/core/net/tls_material.h"

namespace quarvel {
namespace serving {

class CertificateReloader {
 public:
  // Reads and checks the files `settings` names, logs the served
  // certificate and starts the reread thread. Null after logging the
  // reason as an error when the files cannot serve.
  static std::unique_ptr<CertificateReloader> Load(
      const NetworkSettings& settings, std::chrono::milliseconds interval);
  ~CertificateReloader();  // stops and joins the reread thread

  CertificateReloader(const CertificateReloader&) = delete;
  CertificateReloader& operator=(const CertificateReloader&) = delete;

  // For gRPC's certificate-config callback: NEW with *config (owned by the
  // caller) when the served set changed since the last call, UNCHANGED
  // otherwise. The first call always answers NEW.
  grpc_ssl_certificate_config_reload_status Fetch(
      grpc_ssl_server_certificate_config** config);

  // For other listeners that serve the same files: true, with the set
  // served now in *files and its number in *generation, when that set is
  // not the one numbered `known`; false otherwise. 0 is no set's number.
  bool ServedSince(std::uint64_t known, std::uint64_t* generation,
                   TlsFiles* files);

 private:
  CertificateReloader(const NetworkSettings& settings, const TlsFiles& files,
                      std::chrono::milliseconds interval);
  void RereadEvery();  // the reread thread
  void Reread();
  void Refuse(const std::string& problem);

  const NetworkSettings settings_;
  const std::chrono::milliseconds interval_;

  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;         // guarded by mutex_
  TlsFiles served_;               // guarded by mutex_
  std::uint64_t generation_ = 1;  // guarded by mutex_; counts served_
  std::uint64_t fetched_ = 0;     // guarded by mutex_; generation fetched

  // The reread thread's memory of what it saw last, so each state of the
  // files is judged and logged once.
  TlsFiles last_read_;
  bool last_read_ok_ = true;
  std::string last_read_error_;

  std::thread reread_thread_;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_CERTIFICATE_RELOADER_H_
