// TLS trust for the HTTP client: the root store (system roots, or those named by SSL_CERT_FILE /
// SSL_CERT_DIR, plus extra PEM files) and the verification mode (full, forgiving a name
// mismatch, or none). Built once per client, reading the files anew each time; shared by every
// connection of that client. The system's roots are decoded from PEM at once but parsed only
// when a verification first asks for their subject (OpenSSL fills the store then, under its
// lock): a store answers every lookup as one filled with every root at once would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "kestrali_http_client/error.hpp"
#include "wire/result.hpp"

namespace kestrali_http_client::config {
struct HttpClientConfig;
}

namespace kestrali_http_client::tls {

enum class Verification {
  standard,         // chain, validity, signatures and server name
  ignore_hostname,  // standard, but a certificate not naming the server is accepted
  none,             // nothing verified
};

// Owning, reference-counted handle of an OpenSSL trust store.
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using RootStore = std::shared_ptr<X509_STORE>;

struct TlsConfig {
  Verification verification = Verification::standard;
  RootStore roots;  // null with Verification::none
};

wire::Result<RootStore, error::Error> build_root_store(const config::HttpClientConfig& config);
wire::Result<TlsConfig, error::Error> build_tls_config(const config::HttpClientConfig& config);

}  // namespace kestrali_http_client::tls
