// TLS trust for the HTTP client: the root store (system roots, or those named by SSL_CERT_FILE /
// SSL_CERT_DIR, plus extra PEM files), the verification mode (full, forgiving a name mismatch,
// or none) and the verification of each server. A root read from a "TRUSTED CERTIFICATE" block
// keeps its trust settings: one that rejects server authentication trusts no server, wherever
// the same certificate was read too. Built once per client, reading the files anew each time;
// shared by every connection of that client. The system's roots are decoded from PEM at once but
// parsed only when a verification first asks for their subject (OpenSSL fills the store then, under
// its lock): a store answers every lookup as one filled with every root at once would.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>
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

// What verifying a server found: X509_V_OK until a verification fails, then OpenSSL's code for
// why its certificate chain failed, or that its handshake signature did not verify with its
// certificate's key. Written on the handshake's thread.
using Verdict = std::atomic<long>;

// Makes the handshakes of `ctx` (a new context, before its connection is made) verify the server
// against `config`'s roots: its certificate chain, its host (a DNS name or IP address) matched
// against the certificate's subjectAltName only, never its subject's common name (unless
// Verification::ignore_hostname), and its handshake signature against the certificate's key. A
// failure's reason goes to `verdict`: the verification's own, whatever the TLS library then makes
// of the failed handshake. The name is the one the handshake sends (SNI); an IP address, which is
// never sent, is taken from `url_host`: the host of the request's address ("[::1]" for IPv6), or
// an HTTPS proxy's address for the proxy's own handshake. A handshake with neither fails.
// False when `ctx` could not be set up. Not for Verification::none.
bool verify_servers(SSL_CTX* ctx, const TlsConfig& config, std::string_view url_host,
                    std::shared_ptr<Verdict> verdict);

// The text of a verdict: "TLS certificate verification failed: " and OpenSSL's reason
// ("certificate signature failure", "hostname mismatch").
std::string verdict_text(long verdict);

}  // namespace kestrali_http_client::tls
