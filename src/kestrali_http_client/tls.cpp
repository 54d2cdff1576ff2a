#include "kestrali_http_client/tls.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "kestrali_http_client/config.hpp"
#include "shared_tracing/event.hpp"

namespace kestrali_http_client::tls {
namespace {

constexpr std::string_view kTarget = "kestrali_http_client::tls";

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Adds every certificate of a PEM text that parses; others are skipped. Returns how many.
std::size_t add_lenient(X509_STORE* store, const std::string& pem) {
  std::size_t added = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // End of input ends the loop; a broken block is skipped by reading on.
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(bio) || err == 0) break;
      continue;
    }
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    ERR_clear_error();
    X509_free(cert);
  }
  BIO_free(bio);
  return added;
}

bool read_file(const std::string& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = std::strerror(errno);
    return false;
  }
  out = ss.str();
  return true;
}

// The operating system's roots: failures are tolerated; returns how many could be added.
std::size_t load_system_roots(X509_STORE* store) {
  std::size_t count = 0;
  const char* env_file = std::getenv("SSL_CERT_FILE");
  const char* env_dir = std::getenv("SSL_CERT_DIR");
  std::vector<std::string> files, dirs;
  if (env_file || env_dir) {
    if (env_file && *env_file) files.emplace_back(env_file);
    if (env_dir && *env_dir) {
      std::string_view list(env_dir);
      while (!list.empty()) {
        const std::size_t colon = list.find(':');
        if (colon != 0) dirs.emplace_back(list.substr(0, colon));
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
      }
    }
  } else {
    // The bundle file when the system has one, else the hashed directory.
    std::error_code ec;
    if (std::filesystem::exists(X509_get_default_cert_file(), ec)) {
      files.emplace_back(X509_get_default_cert_file());
    } else {
      dirs.emplace_back(X509_get_default_cert_dir());
    }
  }
  for (const auto& f : files) {
    std::string pem, err;
    if (read_file(f, pem, err)) count += add_lenient(store, pem);
  }
  for (const auto& d : dirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(d, ec)) {
      std::error_code fe;
      if (!entry.is_regular_file(fe)) continue;
      std::string pem, err;
      if (read_file(entry.path().string(), pem, err)) count += add_lenient(store, pem);
    }
  }
  ERR_clear_error();
  return count;
}

}  // namespace

namespace {

wire::Result<RootStore, error::Error> build_store(const config::HttpClientConfig& config,
                                                  std::size_t& anchors) {
  RootStore store(X509_STORE_new(), StoreDeleter{});
  if (!store) return wire::unexpected(error::Error{error::Error::TlsConfig{openssl_error_text()}});
  anchors = load_system_roots(store.get());

  for (const auto& path : config.additional_root_certs) {
    std::string pem, io_error;
    if (!read_file(path, pem, io_error)) {
      return wire::unexpected(error::Error{error::Error::CertificateLoad{path, io_error}});
    }
    // Every CERTIFICATE block in file order; blocks of other kinds are skipped.
    std::vector<std::string> ders;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
        const unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || err == 0) break;
        BIO_free(bio);
        return wire::unexpected(
            error::Error{error::Error::CertificateLoad{path, "malformed PEM block"}});
      }
      if (std::string_view(name) == "CERTIFICATE" || std::string_view(name) == "X509 CERTIFICATE" ||
          std::string_view(name) == "TRUSTED CERTIFICATE") {
        ders.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(bio);
    shared_tracing::event(shared_tracing::Level::info, kTarget, "loaded additional CA certificates",
                          {shared_tracing::display("path", path),
                           {"count", static_cast<std::uint64_t>(ders.size())}});
    for (const auto& der : ders) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (!cert) {
        return wire::unexpected(
            error::Error{error::Error::TlsConfig{"invalid certificate: " + openssl_error_text()}});
      }
      const int ok = X509_STORE_add_cert(store.get(), cert);
      X509_free(cert);
      if (ok != 1) {
        const unsigned long err = ERR_peek_last_error();
        // The same certificate twice is no fault.
        if (ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          ERR_clear_error();
        } else {
          return wire::unexpected(error::Error{
              error::Error::TlsConfig{"invalid certificate: " + openssl_error_text()}});
        }
      }
      ++anchors;
    }
  }
  return store;
}

}  // namespace

wire::Result<RootStore, error::Error> build_root_store(const config::HttpClientConfig& config) {
  std::size_t anchors = 0;
  return build_store(config, anchors);
}

wire::Result<TlsConfig, error::Error> build_tls_config(const config::HttpClientConfig& config) {
  TlsConfig out;
  if (config.accept_invalid_certs.value_or(false)) {
    shared_tracing::event(shared_tracing::Level::warn, kTarget,
                          "TLS certificate verification is DISABLED");
    out.verification = Verification::none;
    return out;
  }
  std::size_t anchors = 0;
  auto store = build_store(config, anchors);
  if (!store) return wire::unexpected(std::move(store).error());
  out.roots = std::move(*store);
  if (!config.accept_invalid_hostnames.value_or(false)) {
    out.verification = Verification::standard;
    return out;
  }
  shared_tracing::event(shared_tracing::Level::warn, kTarget,
                        "TLS hostname verification is DISABLED");
  if (anchors == 0) {
    return wire::unexpected(
        error::Error{error::Error::TlsConfig{"no root trust anchors were provided"}});
  }
  out.verification = Verification::ignore_hostname;
  return out;
}

}  // namespace kestrali_http_client::tls
