#include "kestrali_http_client/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

// A trust file is read whole, so only a regular file of a bounded size is: a device or a pipe
// (SSL_CERT_FILE=/dev/zero) would never end, or block the open itself.
constexpr std::uint64_t kMaxTrustFile = 64ull * 1024 * 1024;

bool read_file(const std::string& path, std::string& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ok = false;
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxTrustFile) {
    error = "larger than 64 MiB";
    ok = false;
  }
  std::string content;
  while (ok) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (content.size() + static_cast<std::size_t>(n) > kMaxTrustFile) {
      error = "larger than 64 MiB";  // grew while being read
      ok = false;
    } else {
      content.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (ok) out = std::move(content);
  return ok;
}

// Hands each PEM block of `pem`, in text order, to `block(name, der)`. A block that does not
// decode is skipped when `lenient`; otherwise it ends the reading with false.
template <class F>
bool each_pem_block(const std::string& pem, bool lenient, F&& block) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return lenient;
  bool ok = true;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || err == 0) break;  // end of input
      if (!lenient) {
        ok = false;
        break;
      }
      if (BIO_eof(bio)) break;
      continue;
    }
    block(std::string_view(name),
          std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return ok;
}

// One DER element: its tag, where its contents start and where it ends. Definite lengths
// only, as DER has them.
struct Element {
  unsigned char tag = 0;
  std::size_t body = 0;
  std::size_t end = 0;
};

bool read_element(std::string_view der, std::size_t at, Element& out) {
  if (at + 2 > der.size()) return false;
  out.tag = static_cast<unsigned char>(der[at]);
  std::size_t length = static_cast<unsigned char>(der[at + 1]);
  std::size_t body = at + 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || body + bytes > der.size()) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      length = (length << 8) | static_cast<unsigned char>(der[body + i]);
    body += bytes;
  }
  if (length > der.size() - body) return false;
  out.body = body;
  out.end = body + length;
  return true;
}

// The subject name of a certificate, read off its DER without parsing the rest (its public key
// above all, which is what makes parsing a certificate costly); null when not found that way.
X509_NAME* subject_of(std::string_view der) {
  Element cert, tbs, e;
  if (!read_element(der, 0, cert) || cert.tag != 0x30) return nullptr;
  if (!read_element(der, cert.body, tbs) || tbs.tag != 0x30) return nullptr;
  std::size_t at = tbs.body;
  if (!read_element(der, at, e)) return nullptr;
  if (e.tag == 0xA0) {  // version
    at = e.end;
    if (!read_element(der, at, e)) return nullptr;
  }
  // serial number, signature algorithm, issuer, validity, then the subject
  const unsigned char order[] = {0x02, 0x30, 0x30, 0x30};
  for (const unsigned char tag : order) {
    if (e.tag != tag || e.end > tbs.end) return nullptr;
    at = e.end;
    if (!read_element(der, at, e)) return nullptr;
  }
  if (e.tag != 0x30 || e.end > tbs.end) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data() + at);
  return d2i_X509_NAME(nullptr, &p, static_cast<long>(e.end - at));
}

// How a PEM block holds a certificate: plain, or followed by OpenSSL's trust settings (the
// uses it is trusted for or rejected for, "TRUSTED CERTIFICATE"). Other blocks hold none.
enum class Form { plain, trusted };

std::optional<Form> certificate_form(std::string_view kind) {
  // The block names OpenSSL's own PEM readers take.
  if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE") return Form::plain;
  if (kind == "TRUSTED CERTIFICATE") return Form::trusted;
  return std::nullopt;
}

X509* parse_der(std::string_view der, Form form) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const long n = static_cast<long>(der.size());
  X509* x = form == Form::trusted ? d2i_X509_AUX(nullptr, &p, n) : d2i_X509(nullptr, &p, n);
  ERR_clear_error();
  return x;
}

// Whether the certificate's trust settings reject server authentication, or name the uses it is
// trusted for and that is not one: verification then answers "certificate rejected".
bool rejected(X509* x) {
  return X509_check_trust(x, X509_TRUST_SSL_SERVER, 0) == X509_TRUST_REJECTED;
}

// The trust anchors of a store, kept unparsed (DER) until a verification asks for a subject:
// then every anchor of that subject is parsed and added to the store, which is what the
// OpenSSL lookup by hashed directory does. A store thus holds, for every subject a
// verification looks up, the same certificates as one filled with every anchor at once, and
// only those are parsed. Immutable once attached to a store; shared by every thread that
// verifies through it.
class Anchors {
 public:
  ~Anchors() {
    for (auto& a : anchors_) {
      X509_NAME_free(a.subject);
      X509_free(a.parsed);
    }
  }

  // Every certificate block of a PEM text in text order, skipping those that do not decode.
  void add_pem(const std::string& pem) {
    each_pem_block(pem, true, [&](std::string_view kind, std::string der) {
      if (const auto form = certificate_form(kind)) add_der(std::move(der), *form);
    });
  }

  // A certificate read already (an additional root), after those read before it.
  void add_parsed(X509* x) {
    X509_up_ref(x);
    anchors_.push_back({X509_NAME_dup(X509_get_subject_name(x)), {}, Form::plain, x});
  }

  bool empty() const { return anchors_.empty(); }

  // Whether any anchor is a certificate OpenSSL can parse.
  bool any_parses() const {
    for (const auto& a : anchors_) {
      if (X509* x = parse(a)) {
        X509_free(x);
        return true;
      }
    }
    return false;
  }

  // Parses every anchor whose subject is `name` and adds it to the store, in the order they were
  // read; false when there is none. They go in together, under the store's lock: a verification
  // on another thread finds a subject the store holds without asking the lookup, and must never
  // find only some of its anchors.
  bool add_subject(X509_STORE* store, const X509_NAME* name) const {
    std::vector<X509*> certs;
    for (const auto& a : anchors_) {
      if (!a.subject || X509_NAME_cmp(a.subject, name) != 0) continue;
      X509* x = parse(a);
      if (!x) continue;
      // The same certificate again, with other trust settings or none: the store keeps one, and
      // a distrust wins wherever it was read.
      auto same =
          std::find_if(certs.begin(), certs.end(), [&](X509* c) { return X509_cmp(c, x) == 0; });
      if (same == certs.end()) {
        certs.push_back(x);
      } else if (rejected(x) && !rejected(*same)) {
        X509_free(*same);
        *same = x;
      } else {
        X509_free(x);
      }
    }
    std::vector<X509_OBJECT*> found;
    for (X509* x : certs) {
      X509_OBJECT* o = X509_OBJECT_new();
      if (o && X509_OBJECT_set1_X509(o, x) == 1)
        found.push_back(o);
      else
        X509_OBJECT_free(o);
      X509_free(x);
    }
    ERR_clear_error();
    if (found.empty()) return false;
    bool any = false;
    if (X509_STORE_lock(store)) {
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
      for (X509_OBJECT*& o : found) {
        // What X509_STORE_add_cert does: a certificate held already counts as added.
        if (X509_OBJECT_retrieve_match(objects, o)) {
          any = true;
        } else if (sk_X509_OBJECT_push(objects, o) > 0) {
          o = nullptr;  // the store's now
          any = true;
        }
      }
      X509_STORE_unlock(store);
    }
    for (X509_OBJECT* o : found) X509_OBJECT_free(o);
    return any;
  }

 private:
  struct Anchor {
    X509_NAME* subject = nullptr;
    std::string der;  // with `parsed` null
    Form form = Form::plain;
    X509* parsed = nullptr;  // read already: an additional root, or one only a full parse named
  };

  static X509* parse(const Anchor& a) {
    if (a.parsed) {
      X509_up_ref(a.parsed);
      return a.parsed;
    }
    return parse_der(a.der, a.form);
  }

  // A block seen before is left out: the store would keep one copy of it too.
  void add_der(std::string der, Form form) {
    if (!seen_.insert(der).second) return;
    // A trusted certificate's DER begins with the certificate itself.
    if (X509_NAME* subject = subject_of(der)) {
      anchors_.push_back({subject, std::move(der), form, nullptr});
      return;
    }
    // Not laid out as expected: a full parse decides, as it would have at once.
    if (X509* x = parse_der(der, form))
      anchors_.push_back({X509_NAME_dup(X509_get_subject_name(x)), {}, form, x});
  }

  std::vector<Anchor> anchors_;
  std::unordered_set<std::string> seen_;
};

// What a store's lookup holds: the anchors, alive as long as the store.
struct LookupData {
  std::shared_ptr<const Anchors> anchors;
};

int lookup_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                      X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* data = static_cast<LookupData*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (!data || !store || !data->anchors->add_subject(store, name)) return 0;
  // The answer is the store's first certificate of that subject, borrowed as the hashed
  // directory's lookup lends it: the caller takes its own reference.
  X509* found = nullptr;
  if (X509_STORE_lock(store)) {
    X509_OBJECT* o =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    if (o) found = X509_OBJECT_get0_X509(o);
    X509_STORE_unlock(store);
  }
  if (!found || X509_OBJECT_set1_X509(ret, found) != 1) return 0;
  X509_free(found);  // the store keeps it alive
  return 1;
}

void lookup_free(X509_LOOKUP* lookup) {
  delete static_cast<LookupData*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// Made once, never freed: every store made from it may outlive anything else.
const X509_LOOKUP_METHOD* lookup_method() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("kestrali anchors");
    if (m) {
      X509_LOOKUP_meth_set_get_by_subject(m, lookup_by_subject);
      X509_LOOKUP_meth_set_free(m, lookup_free);
    }
    return m;
  }();
  return method;
}

// Makes `store` look its anchors up as it needs them.
bool attach(X509_STORE* store, std::shared_ptr<const Anchors> anchors) {
  const X509_LOOKUP_METHOD* method = lookup_method();
  if (!method) return false;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method));
  if (!lookup) return false;
  auto* data = new LookupData{std::move(anchors)};
  if (X509_LOOKUP_set_method_data(lookup, data) != 1) {
    delete data;
    return false;
  }
  return true;
}

// The operating system's roots: failures are tolerated. Each file is read once however many
// names it has (a directory's hashed links, its bundle named again).
void load_system_roots(Anchors& anchors) {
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
  std::set<std::pair<dev_t, ino_t>> read;
  const auto read_once = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !read.insert({st.st_dev, st.st_ino}).second) return;
    std::string pem, err;
    if (read_file(path, pem, err)) anchors.add_pem(pem);
  };
  for (const auto& f : files) read_once(f);
  for (const auto& d : dirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(d, ec)) {
      std::error_code fe;
      if (!entry.is_regular_file(fe)) continue;
      read_once(entry.path().string());
    }
  }
  ERR_clear_error();
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A store's trust: the system's roots and the additional ones, looked up as verifications need
// them. `any_anchor` says whether it holds a certificate at all.
struct Built {
  RootStore store;
  std::function<bool()> any_anchor;
};

// Before anything else of OpenSSL: its clean-up at exit would free what a thread still in a TLS
// handshake at the very end of the process uses. Without effect when another user in the
// process initialised OpenSSL first (the same call, see corvane_core).
void init_openssl() {
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)done;
}

wire::Result<Built, error::Error> build_store(const config::HttpClientConfig& config) {
  init_openssl();
  RootStore store(X509_STORE_new(), StoreDeleter{});
  if (!store) return wire::unexpected(error::Error{error::Error::TlsConfig{openssl_error_text()}});
  // The system's roots and the additional ones together, in that order: a subject's anchors
  // reach the store together wherever they were read, and a distrust read in one place is not
  // undone by the same certificate read plainly in another.
  auto anchors = std::make_shared<Anchors>();
  load_system_roots(*anchors);

  bool has_additional = false;
  for (const auto& path : config.additional_root_certs) {
    std::string pem, io_error;
    if (!read_file(path, pem, io_error)) {
      return wire::unexpected(error::Error{error::Error::CertificateLoad{path, io_error}});
    }
    // Every certificate block in file order; blocks of other kinds are skipped.
    std::vector<std::pair<std::string, Form>> ders;
    const bool read = each_pem_block(pem, false, [&](std::string_view kind, std::string der) {
      if (const auto form = certificate_form(kind)) ders.emplace_back(std::move(der), *form);
    });
    if (!read)
      return wire::unexpected(
          error::Error{error::Error::CertificateLoad{path, "malformed PEM block"}});
    shared_tracing::event(shared_tracing::Level::info, kTarget, "loaded additional CA certificates",
                          {shared_tracing::display("path", path),
                           {"count", static_cast<std::uint64_t>(ders.size())}});
    for (const auto& [der, form] : ders) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      const long n = static_cast<long>(der.size());
      std::unique_ptr<X509, X509Free> cert(form == Form::trusted ? d2i_X509_AUX(nullptr, &p, n)
                                                                 : d2i_X509(nullptr, &p, n));
      if (!cert) {
        return wire::unexpected(
            error::Error{error::Error::TlsConfig{"invalid certificate: " + openssl_error_text()}});
      }
      anchors->add_parsed(cert.get());
      has_additional = true;
    }
  }
  if (!anchors->empty() && !attach(store.get(), anchors))
    return wire::unexpected(error::Error{error::Error::TlsConfig{openssl_error_text()}});
  return Built{std::move(store),
               [anchors, has_additional] { return has_additional || anchors->any_parses(); }};
}

// What the handshakes of one TLS context check the server against; owned by the context.
struct ServerCheck {
  bool check_host = true;
  std::string ip;  // the request's host when it is an IP address
  std::shared_ptr<Verdict> verdict;
};

int server_check_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<ServerCheck*>(data);
      });
  return index;
}

// The IP address a URL's host names ("127.0.0.1", "[::1]", "[fe80::1%25eth0]"), else empty.
std::string ip_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));  // a zone names no address of a certificate
  }
  const std::string text(host);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1)
    return text;
  return {};
}

// A verdict of no X509_V_ERR_* code: the server's handshake signature (TLS 1.3 CertificateVerify,
// TLS 1.2 ServerKeyExchange) does not verify with its certificate's key.
constexpr long kBadHandshakeSignature = -1;

// A fatal alert the handshake sends: when it is for a handshake signature that did not verify,
// that is the verdict. (The reason is the error just queued for the alert.)
void on_handshake_event(const SSL* ssl, int where, int value) {
  if (!(where & SSL_CB_WRITE_ALERT) || (value >> 8) != SSL3_AL_FATAL) return;
  const unsigned long error = ERR_peek_last_error();
  if (ERR_GET_LIB(error) != ERR_LIB_SSL || ERR_GET_REASON(error) != SSL_R_BAD_SIGNATURE) return;
  const auto* check = static_cast<const ServerCheck*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), server_check_index()));
  if (check) check->verdict->store(kBadHandshakeSignature);
}

// In place of OpenSSL's chain verification of a handshake: the same, with the server's identity
// from subjectAltName only, and the verdict kept.
int verify_server(X509_STORE_CTX* store_ctx, void* arg) {
  const auto& check = *static_cast<const ServerCheck*>(arg);
  if (check.check_host) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const char* name = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    // No name sent: the server is an IP address. A server named by neither is never taken
    // on trust: a check of its name would fall back to the CN.
    if (name && *name) {
      X509_VERIFY_PARAM_set1_host(param, name, 0);
    } else if (check.ip.empty() || X509_VERIFY_PARAM_set1_ip_asc(param, check.ip.c_str()) != 1) {
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_IP_ADDRESS_MISMATCH);
      check.verdict->store(X509_V_ERR_IP_ADDRESS_MISMATCH);
      return 0;
    }
  }
  if (X509_verify_cert(store_ctx) == 1) return 1;
  long error = X509_STORE_CTX_get_error(store_ctx);
  if (error == X509_V_OK) {
    error = X509_V_ERR_UNSPECIFIED;
    X509_STORE_CTX_set_error(store_ctx, error);
  }
  check.verdict->store(error);
  // The verdict says why; the causes OpenSSL queued on the way (an "EVP lib" of a signature
  // that did not verify) would otherwise pass for the handshake's own failure.
  ERR_clear_error();
  return 0;
}

}  // namespace

bool verify_servers(SSL_CTX* ctx, const TlsConfig& config, std::string_view url_host,
                    std::shared_ptr<Verdict> verdict) {
  const int index = server_check_index();
  if (index < 0) return false;
  auto check = std::make_unique<ServerCheck>();
  check->check_host = config.verification == Verification::standard;
  check->ip = ip_address(url_host);
  check->verdict = std::move(verdict);
  delete static_cast<ServerCheck*>(SSL_CTX_get_ex_data(ctx, index));
  if (SSL_CTX_set_ex_data(ctx, index, check.get()) != 1) return false;
  SSL_CTX_set_cert_verify_callback(ctx, verify_server, check.release());
  SSL_CTX_set_info_callback(ctx, on_handshake_event);
  return true;
}

std::string verdict_text(long verdict) {
  return std::string("TLS certificate verification failed: ") +
         (verdict == kBadHandshakeSignature
              ? "bad handshake signature (the server does not hold its certificate's key)"
              : X509_verify_cert_error_string(verdict));
}

wire::Result<RootStore, error::Error> build_root_store(const config::HttpClientConfig& config) {
  auto built = build_store(config);
  if (!built) return wire::unexpected(std::move(built).error());
  return std::move(built->store);
}

wire::Result<TlsConfig, error::Error> build_tls_config(const config::HttpClientConfig& config) {
  init_openssl();
  TlsConfig out;
  if (config.accept_invalid_certs.value_or(false)) {
    shared_tracing::event(shared_tracing::Level::warn, kTarget,
                          "TLS certificate verification is DISABLED");
    out.verification = Verification::none;
    return out;
  }
  auto built = build_store(config);
  if (!built) return wire::unexpected(std::move(built).error());
  out.roots = std::move(built->store);
  if (!config.accept_invalid_hostnames.value_or(false)) {
    out.verification = Verification::standard;
    return out;
  }
  shared_tracing::event(shared_tracing::Level::warn, kTarget,
                        "TLS hostname verification is DISABLED");
  if (!built->any_anchor()) {
    return wire::unexpected(
        error::Error{error::Error::TlsConfig{"no root trust anchors were provided"}});
  }
  out.verification = Verification::ignore_hostname;
  return out;
}

}  // namespace kestrali_http_client::tls
