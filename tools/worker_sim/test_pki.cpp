/*
 * Builds X.509 certificates and their keys in memory with OpenSSL and hands them out as PEM text.
 * The TestCa constructor makes a self-signed root and keeps its PEM; issue() makes a fresh key and
 * leaf per call, signs the leaf with the root's key and appends the root's PEM to the chain. A
 * certificate is completed in a fixed order: new_cert() fills the common fields, the issuer name
 * and extensions follow, and the signature comes last because it covers all of them. The failures
 * checked here are thrown as std::runtime_error by fail().
 */
#include "worker_sim/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace worker_sim {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test CA: ") + what);
}

// Deleters for unique_ptr, so a throw from fail() while a certificate is half built still releases
// the OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

PkeyPtr new_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation failed");
  return key;
}

// `value` is in OpenSSL's configuration syntax. The context carries both certificates because
// values such as "hash" and "keyid" are computed from them; a self-signed certificate is passed as
// its own issuer.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("bad certificate extension");
  // The certificate takes a copy, so the extension is still freed here; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr new_cert(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  if (!cert) fail("out of memory");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("no random bytes");
  // With the top bit clear the encoded serial fits in 16 bytes; otherwise DER needs a leading zero
  // byte to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The hour in the past tolerates a peer whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

TestCa::TestCa(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_cert(keys_->key.get(), common_name);
  X509* cert = keys_->cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() relies on this identifier: its "keyid:always" value is taken from the CA certificate
  // and fails without one.
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, keys_->key.get(), EVP_sha256()) == 0) fail("signing the CA failed");
  cert_pem_ = to_pem(cert);
}

// Defaulted here and not in the header, because unique_ptr needs the complete Keys type to destroy
// it.
TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

TlsIdentity TestCa::issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const {
  PkeyPtr key = new_key();
  X509Ptr cert = new_cert(key.get(), common_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  add_ext(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_ext(cert.get(), keys_->cert.get(), NID_subject_alt_name, san);
  if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) == 0) fail("signing failed");
  return TlsIdentity{to_pem(cert.get()) + cert_pem_, to_pem(key.get())};
}

void TestCa::write_cert(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << cert_pem_;
  if (!out) fail("cannot write the CA certificate");
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "worker_sim.XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer, and `tmpl` then holds the
  // real name.
  if (mkdtemp(tmpl.data()) == nullptr) fail("cannot create a temporary directory");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace worker_sim
