// Throw-away certificate authority for TLS tests: a CA and server certificates (EC P-256,
// valid from an hour ago for two days) made in memory at test time. Not thread-safe per object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace worker_sim {

// A certificate chain (leaf first) and its private key, both PEM.
struct TlsIdentity {
  std::string cert_chain_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name);
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for these DNS names and IP addresses (subjectAltName), signed by
  // this CA. Throws std::runtime_error when OpenSSL fails.
  TlsIdentity issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses) const;

  // Writes the CA certificate to `path` (a trust file for SSL_CERT_FILE).
  void write_cert(const std::filesystem::path& path) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

// A fresh private directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace worker_sim
