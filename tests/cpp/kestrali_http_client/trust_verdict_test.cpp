// Verdicts on a server's certificate as the control-plane client meets them: roots with OpenSSL's
// trust settings wherever they are read, signatures that do not verify, a host named only in the
// subject's common name; each verdict's text, and that a verdict is never sent again.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/url/parse.hpp>

#include "kestrali_client/client.hpp"
#include "support/scoped_env.hpp"

namespace kc = kestrali_client;

namespace {

// The certificates of the situations, made in the current directory: two roots (RSA, EC) and a
// leaf of each for 127.0.0.1 and localhost; a forger with a root's name and key identifier, for
// each key type; two roots of one name (the one that signed nothing first) and a leaf without key
// identifiers; leaves naming their host in the subject's common name only; a root in
// "TRUSTED CERTIFICATE" blocks that reject server authentication, trust it, say nothing, or
// trust another use only.
constexpr const char* kMakeCertificates = R"(set -e
req() { openssl req -x509 -nodes -days 30 "$@" 2>/dev/null; }
root() {
  local x=""; [ -n "$4" ] && x="-addext subjectKeyIdentifier=$4"
  req -newkey $2 -keyout $1.key -out $1.pem -subj "$3" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign $x
}
skid() { openssl x509 -in $1 -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :'; }
leaf() {
  openssl req -newkey ${5:-rsa:2048} -nodes -keyout $1.key -out $1.csr -subj "$3" 2>/dev/null
  printf "$4" > $1.ext
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 10 \
    -extfile $1.ext -out $1.pem 2>/dev/null
}
ec="ec -pkeyopt ec_paramgen_curve:P-256"
san='subjectAltName=IP:127.0.0.1,DNS:localhost\nauthorityKeyIdentifier=keyid\n'
root rsa_root rsa:2048 '/CN=Trust Root RSA'
root ec_root "$ec" '/CN=Trust Root EC'
root rsa_forger rsa:2048 '/CN=Trust Root RSA' $(skid rsa_root.pem)
root ec_forger "$ec" '/CN=Trust Root EC' $(skid ec_root.pem)
root twin_unused "$ec" '/CN=Twin Root'
root twin_signer "$ec" '/CN=Twin Root'
leaf good rsa_root /CN=good "$san"
leaf by_ec ec_root /CN=by_ec "$san"
leaf ec_key rsa_root /CN=ec_key "$san" "$ec"
leaf forged_rsa rsa_forger /CN=forged "$san"
leaf forged_ec ec_forger /CN=forged "$san"
leaf twin twin_signer /CN=twin \
  'subjectAltName=IP:127.0.0.1\nsubjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n'
leaf cn_ip rsa_root /CN=127.0.0.1 'authorityKeyIdentifier=keyid\n'
leaf cn_dns rsa_root /CN=localhost 'authorityKeyIdentifier=keyid\n'
cat twin_unused.pem twin_signer.pem > twins.pem
openssl x509 -in rsa_root.pem -addreject serverAuth -trustout -out rejects.pem
openssl x509 -in rsa_root.pem -addtrust serverAuth -trustout -out trusts.pem
openssl x509 -in rsa_root.pem -trustout -out silent.pem
openssl x509 -in rsa_root.pem -addtrust clientAuth -trustout -out other_use.pem
)";

// An EC key with the public key of `cert` and the private key of a new one: what a server holding
// a certificate but not its key signs with.
EVP_PKEY* foreign_key(X509* cert) {
  // Borrowed from the certificate and so not freed below, unlike `other`, which this function
  // owns.
  EVP_PKEY* own = X509_get0_pubkey(cert);
  EVP_PKEY* other = EVP_EC_gen("P-256");
  // An uncompressed P-256 point takes 65 bytes, so 256 leaves ample room; `pub_len` receives the
  // length really used.
  unsigned char pub[256];
  std::size_t pub_len = 0;
  BIGNUM* priv = nullptr;
  // The builder holds pointers to `pub` and `priv` until OSSL_PARAM_BLD_to_param copies their
  // contents, so both must stay alive until that call.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* out = nullptr;
  // The first step that fails ends the chain and leaves `out` null for the caller to test. The
  // public half must be the certificate's, because OpenSSL compares it with the certificate when a
  // private key is loaded: a wholly new key would be refused there, before any handshake. The
  // mismatch with the private half shows only once a peer checks a signature. The group is fixed,
  // so `cert` has to carry a P-256 key.
  if (own && other && bld && pctx &&
      EVP_PKEY_get_octet_string_param(own, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len) &&
      EVP_PKEY_get_bn_param(other, OSSL_PKEY_PARAM_PRIV_KEY, &priv) &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) && EVP_PKEY_fromdata_init(pctx) == 1)
    EVP_PKEY_fromdata(pctx, &out, EVP_PKEY_KEYPAIR, params);
  // These calls all accept null, so one way out serves both success and a failure halfway.
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  EVP_PKEY_free(other);
  return out;
}

// How a server presents its certificate.
struct Presenting {
  bool without_its_key = false;  // signs with another key (foreign_key)
  int max_version = 0;           // 0: TLS 1.3
};

// Connections to 127.0.0.1 at a free port, accepted one at a time on a thread of its own and
// each handed to `serve` (its reads time out after 5 s), then closed.
class LoopbackListener {
 public:
  // Throws if the socket cannot be bound or listened on. `serve` runs on the listener's thread, so
  // an exception that escapes it would end the process.
  explicit LoopbackListener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then writes the chosen
    // port back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
    // Started last, when the descriptor and the port are set, since run() uses `fd_` at once.
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackListener() {
    // Set before the shutdown: the shutdown makes the blocked accept fail, and run() returns on a
    // failure only if it already sees the flag.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Waits for a connection still being served. The descriptor is closed only afterwards, so its
    // number cannot be reused while run() may still call accept on it.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        // A failed accept means the end only while stopping; otherwise the loop tries again.
        if (stop_) return;
        continue;
      }
      // Bounds each read, so a client that connects and stays silent cannot hold up the thread,
      // and with it the join in the destructor, for good.
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // Later connections wait in the listen backlog until this returns. `serve` must leave `c`
      // open, as it is closed here.
      serve_(c);
      ::close(c);
    }
  }
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destroying thread and read by the listener's.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS server on 127.0.0.1 presenting one certificate, answering every request 404; counts the
// connections it accepts.
class TlsServer {
 public:
  // Throws when a certificate or key cannot be loaded, so a broken setup does not pass for a
  // verdict.
  TlsServer(const std::string& dir, const std::string& name, Presenting how = {})
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/" + name + ".pem").c_str()) != 1)
      throw std::runtime_error("server certificate " + name);
    if (how.without_its_key) {
      // Needs the certificate already in the context, which is why that is loaded first.
      EVP_PKEY* key = foreign_key(SSL_CTX_get0_certificate(ctx_));
      const bool used = key && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
      // The context holds its own reference to a key it accepted, so this one is dropped in either
      // case; freeing null does nothing.
      EVP_PKEY_free(key);
      if (!used) throw std::runtime_error("foreign key for " + name);
    } else if (SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/" + name + ".key").c_str(),
                                           SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("server key " + name);
    }
    if (how.max_version) SSL_CTX_set_max_proto_version(ctx_, how.max_version);
    // Last, because connections may be served as soon as the listener exists, and serve() uses the
    // finished context.
    listener_.emplace([this](int c) { serve(c); });
  }
  ~TlsServer() {
    // Joins the listener's thread before the context goes. Left to the member's own destructor,
    // this would happen after SSL_CTX_free, while serve() might still be using the context.
    listener_.reset();
    SSL_CTX_free(ctx_);
  }
  int port() const { return listener_->port(); }
  int accepted() const { return accepted_; }

 private:
  void serve(int c) {
    // Counted before the handshake, so a connection the client breaks off over the certificate
    // counts too. That lets the tests expect exactly 1 for refused and accepted servers alike, and
    // 2 or more if a request is repeated.
    ++accepted_;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // Fails when the client refuses the certificate or the handshake signature; no HTTP is
    // exchanged then.
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[1024];
      int n = 0;
      // Reads up to the blank line that ends the request's head, which may arrive in several
      // pieces; a close, an error or the timeout ends the loop as well.
      while (head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
        head.append(buf, static_cast<std::size_t>(n));
      // The empty body is why the client's error text, as the tests expect it, ends right after
      // "404 Not Found - ".
      const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  SSL_CTX* ctx_;
  // Incremented on the listener's thread and read by the test's.
  std::atomic<int> accepted_{0};
  std::optional<LoopbackListener> listener_;
};

// A proxy on 127.0.0.1 that answers CONNECT to 127.0.0.1 at the port asked for, over TLS with
// `name`'s certificate when given; counts the handshakes it completes.
class ConnectProxy {
 public:
  // A null `name` leaves `ctx_` null, and that alone makes serve() speak plain HTTP to the client.
  ConnectProxy(const std::string& dir, const char* name) {
    if (name) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/" + name + ".pem").c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/" + name + ".key").c_str(),
                                      SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("proxy certificate " + std::string(name));
    }
    listener_.emplace([this](int c) { serve(c); });
  }
  ~ConnectProxy() {
    // As in TlsServer, the thread has to end before the context is freed; for a plain proxy that
    // context is null and freeing it does nothing.
    listener_.reset();
    SSL_CTX_free(ctx_);
  }
  int port() const { return listener_->port(); }
  int handshakes() const { return handshakes_; }

 private:
  // One connection at a time, relayed until either side closes.
  void serve(int c) {
    // Stays null for a plain proxy; the two lambdas below choose the transport by it, so the rest
    // of the function is the same for both kinds.
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that refuses the proxy's certificate ends here, uncounted and before any CONNECT,
      // so the server behind is never contacted.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
      ++handshakes_;
    }
    const auto read = [&](char* buf, int n) {
      return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(c, buf, n));
    };
    const auto write = [&](const char* buf, int n) {
      return ssl ? SSL_write(ssl, buf, n) : static_cast<int>(::write(c, buf, n));
    };
    std::string head;
    char buf[16384];
    int n = 0;
    // What follows the blank line in the same read would not be forwarded; the relay counts on the
    // client waiting for the 200 before it starts its own handshake with the server.
    while (head.find("\r\n\r\n") == std::string::npos && (n = read(buf, sizeof buf)) > 0)
      head.append(buf, static_cast<std::size_t>(n));
    // Only the port is taken from the request: for "CONNECT localhost:41234 HTTP/1.1" atoi starts
    // after the first colon and stops at the space, giving 41234. The host is ignored and the
    // connection goes to loopback, so no name is looked up here.
    const auto colon = head.find(':');
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1));
    // Anything but CONNECT, or a server that cannot be reached, gets no answer at all: the
    // connection is just closed.
    if (head.starts_with("CONNECT ") &&
        ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      write(ok.data(), static_cast<int>(ok.size()));
      for (;;) {
        pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
        // Bytes OpenSSL has already decrypted no longer show as readable on the socket, so with
        // some pending the poll is skipped; waiting could stall on data already here. Otherwise 5
        // s without traffic on either side, or a poll error, ends the relay.
        if (!(ssl && SSL_pending(ssl) > 0) && ::poll(p, 2, 5000) <= 0) break;
        // When the poll was skipped `revents` is still 0, hence the second look at SSL_pending.
        // Hang-ups and errors set `revents` too; the read then returns 0 or less and ends the
        // relay.
        if ((ssl && SSL_pending(ssl) > 0) || p[0].revents) {
          if ((n = read(buf, sizeof buf)) <= 0 || ::write(up, buf, n) != n) break;
        } else if (p[1].revents) {
          // Reached only when the client's side had nothing in this round. Data waiting here is
          // not lost, as the next poll reports it again. A short write ends the relay in both
          // directions.
          if ((n = static_cast<int>(::read(up, buf, sizeof buf))) <= 0 || write(buf, n) != n) break;
        }
      }
    }
    ::close(up);
    if (ssl) SSL_free(ssl);
  }
  SSL_CTX* ctx_ = nullptr;
  // Counts TLS handshakes with the proxy itself, so it stays 0 for a plain one, however many
  // tunnels it opens.
  std::atomic<int> handshakes_{0};
  std::optional<LoopbackListener> listener_;
};

// Makes the certificates once for the whole suite, in a temporary directory that the tests share
// through `dir_` and that is removed at the end. The tests only read the shared files; each case
// writes to a subdirectory of its own.
class TrustVerdictTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/trust-verdicts-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // The temporary stream is closed at the end of this statement, so the script is fully written
    // before bash reads it.
    std::ofstream(dir_ + "/make.sh") << kMakeCertificates;
    const std::string cmd = "cd " + dir_ + " && bash make.sh";
    // The script runs under `set -e`, so a failing openssl command surfaces here as a non-zero
    // status instead of as a missing file in some later case.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making the certificates failed");
    // The EC root with a public key that does not decode: its point in no valid encoding, or
    // its algorithm one OpenSSL does not know.
    const std::string root = read_der(dir_ + "/ec_root.pem");
    // The length is given explicitly because the bytes include a zero, at which the literal would
    // otherwise end.
    const std::string point = std::string("\x03\x42\x00\x04", 4);
    const std::string ec_oid = "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01";
    // Both copies are changed in one byte without altering the size, so the lengths encoded around
    // it still hold. The search for `point` starts at `ec_oid`, so an earlier chance match is not
    // touched; offset 3 is the last of its four bytes, turning 04 into 05.
    std::string bad_point = root, unknown = root;
    // 05: no encoding (07 would be the hybrid form, valid for half the keys).
    bad_point[bad_point.find(point, bad_point.find(ec_oid)) + 3] = '\x05';
    // Offset 8 is the last of the nine bytes of `ec_oid`, turning 01 into 09.
    unknown[unknown.find(ec_oid) + 8] = '\x09';
    write_pem(dir_ + "/ec_root_bad_point.pem", bad_point);
    write_pem(dir_ + "/ec_root_unknown_key.pem", unknown);
  }
  // Returns the first certificate of a PEM file as DER bytes, and throws if there is none or it
  // does not parse.
  static std::string read_der(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) throw std::runtime_error("open " + path);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer itself; it is released with OPENSSL_free once
    // its bytes are copied into the string.
    const int n = x ? i2d_X509(x, &der) : -1;
    X509_free(x);
    if (n <= 0) throw std::runtime_error("read " + path);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
  }
  static void write_pem(const std::string& path, const std::string& der) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("open " + path);
    // Wraps the bytes as they are, without parsing them, so a deliberately damaged certificate can
    // be written too.
    PEM_write(f, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
              static_cast<long>(der.size()));
    std::fclose(f);
  }
  static void TearDownTestSuite() {
    // Takes the error instead of throwing, so a failed clean-up does not fail the suite.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string dir_;
};

std::string TrustVerdictTest::dir_;

// Where a root file is read.
enum class Place { additional, file, dir };

// Used for the trace of a failing case only.
const char* place_name(Place p) {
  return p == Place::additional ? "additional"
         : p == Place::file     ? "SSL_CERT_FILE"
                                : "SSL_CERT_DIR";
}

}  // namespace

// Builds a table of situations and runs each twice, with strict and with forgiving name checks,
// against a fresh server and client. The loop over the three places adds 10 cases each and 8
// follow, so 38 cases make 76 runs. The two expected verdicts differ only for the leaves named in
// the common name alone: forgiving names must not soften any other verdict.
TEST_F(TrustVerdictTest, VerdictsAreTheVerificationsOwnAndFinal) {
  // Stands for acceptance: the server's 404 can reach the client only after the handshake has
  // succeeded.
  constexpr const char* kAccepted = "404";
  struct Case {
    const char* what;
    const char* server;  // the leaf it presents
    const char* host;    // the address's host
    // root files by where they are read
    std::vector<std::pair<Place, const char*>> roots;
    const char* verdict;          // strict name check: a reason, or kAccepted
    const char* forgiving_names;  // with accept-invalid-hostnames
    Presenting how = {};
  };
  std::vector<Case> cases;
  for (const Place p : {Place::additional, Place::file, Place::dir}) {
    cases.push_back({"rejects serverAuth",
                     "good",
                     "127.0.0.1",
                     {{p, "rejects.pem"}},
                     "certificate rejected",
                     "certificate rejected"});
    cases.push_back(
        {"trusts serverAuth", "good", "127.0.0.1", {{p, "trusts.pem"}}, kAccepted, kAccepted});
    cases.push_back(
        {"says nothing", "good", "localhost", {{p, "silent.pem"}}, kAccepted, kAccepted});
    // Trust settings that list another use count as a rejection for server authentication, not as
    // silence.
    cases.push_back({"trusts clientAuth only",
                     "good",
                     "127.0.0.1",
                     {{p, "other_use.pem"}},
                     "certificate rejected",
                     "certificate rejected"});
    // The forger shares the root's name and key identifier, so the genuine root is found as the
    // issuer and only the signature gives the leaf away.
    cases.push_back({"forged, RSA root",
                     "forged_rsa",
                     "127.0.0.1",
                     {{p, "rsa_root.pem"}},
                     "certificate signature failure",
                     "certificate signature failure"});
    cases.push_back({"forged, EC root",
                     "forged_ec",
                     "localhost",
                     {{p, "ec_root.pem"}},
                     "certificate signature failure",
                     "certificate signature failure"});
    // The leaf is genuine here. A root whose key cannot be used is expected to count as no issuer
    // at all, not as a failed signature.
    cases.push_back({"root's key does not decode",
                     "by_ec",
                     "127.0.0.1",
                     {{p, "ec_root_bad_point.pem"}},
                     "unable to get local issuer certificate",
                     "unable to get local issuer certificate"});
    cases.push_back({"root's key of an unknown algorithm",
                     "by_ec",
                     "127.0.0.1",
                     {{p, "ec_root_unknown_key.pem"}},
                     "unable to get local issuer certificate",
                     "unable to get local issuer certificate"});
    // The chain is good and only the name fails. The wording follows the kind of host in the
    // address: an IP address here, a DNS name in the next case.
    cases.push_back({"CN only, IP",
                     "cn_ip",
                     "127.0.0.1",
                     {{p, "rsa_root.pem"}},
                     "IP address mismatch",
                     kAccepted});
    cases.push_back({"CN only, DNS",
                     "cn_dns",
                     "localhost",
                     {{p, "rsa_root.pem"}},
                     "hostname mismatch",
                     kAccepted});
  }
  // Both roots carry the issuer's name and the leaf has no key identifier to choose by, so the
  // first in the file, which did not sign it, is taken. The expected verdict is that root's
  // signature failure, although the signer comes right after it.
  cases.push_back({"twin roots, the unused first",
                   "twin",
                   "127.0.0.1",
                   {{Place::additional, "twins.pem"}},
                   "certificate signature failure",
                   "certificate signature failure"});
  cases.push_back({"twin roots in SSL_CERT_FILE",
                   "twin",
                   "127.0.0.1",
                   {{Place::file, "twins.pem"}},
                   "certificate signature failure",
                   "certificate signature failure"});
  // A server that holds the certificate but not its key: its handshake signature fails.
  constexpr const char* kNotItsKey =
      "bad handshake signature (the server does not hold its certificate's key)";
  // Both versions, because the server signs in different messages: CertificateVerify in TLS 1.3,
  // ServerKeyExchange in TLS 1.2.
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    cases.push_back({version == TLS1_3_VERSION ? "not its key, TLS 1.3" : "not its key, TLS 1.2",
                     "ec_key",
                     "127.0.0.1",
                     {{Place::additional, "rsa_root.pem"}},
                     kNotItsKey,
                     kNotItsKey,
                     {true, version}});
  }
  // The counterpart of the two cases above: the same leaf with its real key passes, so their
  // failure is due to the key and not to the certificate.
  cases.push_back({"its own key",
                   "ec_key",
                   "localhost",
                   {{Place::additional, "rsa_root.pem"}},
                   kAccepted,
                   kAccepted});
  // A distrust is not undone by the same root read plainly elsewhere, in either order.
  cases.push_back({"rejected additional, plain system root",
                   "good",
                   "127.0.0.1",
                   {{Place::file, "rsa_root.pem"}, {Place::additional, "rejects.pem"}},
                   "certificate rejected",
                   "certificate rejected"});
  cases.push_back({"plain additional, rejected system root",
                   "good",
                   "127.0.0.1",
                   {{Place::dir, "rejects.pem"}, {Place::additional, "rsa_root.pem"}},
                   "certificate rejected",
                   "certificate rejected"});
  cases.push_back({"trusted additional, plain system root",
                   "good",
                   "localhost",
                   {{Place::file, "rsa_root.pem"}, {Place::additional, "trusts.pem"}},
                   kAccepted,
                   kAccepted});

  int n = 0;
  for (const Case& c : cases) {
    for (const bool forgive : {false, true}) {
      std::string where;
      for (const auto& [place, file] : c.roots)
        where += std::string(" ") + file + " in " + place_name(place);
      SCOPED_TRACE(std::string(c.what) + ":" + where + (forgive ? ", forgiving names" : ""));
      // A new directory for each run, case0 to case75: copy_file below fails if its target exists,
      // and roots of one run must not be seen by the next.
      const std::string base = dir_ + "/case" + std::to_string(n++);
      std::filesystem::create_directories(base + "/dir");
      corvane_testing::ScopedEnv env;
      // Sets all the sources of roots first; the loop below then replaces those the case names, so
      // the order matters.
      env.without_proxies()
          .set("SSL_CERT_FILE", "")
          .set("SSL_CERT_DIR", "")
          .set("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[]")
          .set("KESTRALI_HTTP_CLIENT__ACCEPT_INVALID_HOSTNAMES", forgive ? "true" : "false");
      for (const auto& [place, file] : c.roots) {
        const std::string path = dir_ + "/" + file;
        if (place == Place::additional) {
          // Replaces the whole list, so a case can have one file per place; none in the table
          // needs more.
          env.set("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[" + path + "]");
        } else if (place == Place::file) {
          env.set("SSL_CERT_FILE", path);
        } else {
          // The name is not the subject hash that OpenSSL's own directory lookup goes by, so the
          // accepted cases of this place need the client to read the file under an ordinary name.
          std::filesystem::copy_file(path, base + "/dir/roots.pem");
          env.set("SSL_CERT_DIR", base + "/dir");
        }
      }
      TlsServer server(dir_, c.server, c.how);
      // Created after the environment is set, so that what it reads there is this case's. The base
      // address is not the server's: the download below gets a full URL of its own.
      auto client = kc::KestraliClient::with_retry_policy(
          *boost::urls::parse_uri("https://127.0.0.1:1/api/"), "key",
          kc::RetryPolicy{{0, 1'000'000}, {0, 8'000'000}, 5});
      if (!client) {
        // Recorded without leaving the test, so the remaining cases still run.
        ADD_FAILURE() << client.error();
        continue;
      }
      const std::string url =
          "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/file";
      auto outcome = client->download_file_to_path_blocking(url, base + "/out", {});
      // Two layers: an empty outer result means the call was interrupted, while a filled inner one
      // means the download succeeded, which a server answering 404 never allows. What is left
      // holds the error to compare.
      if (!outcome || *outcome) {
        ADD_FAILURE() << (outcome ? "the file was downloaded" : "interrupted");
        continue;
      }
      const std::string want = forgive ? c.forgiving_names : c.verdict;
      if (want == std::string(kAccepted)) {
        EXPECT_EQ(outcome->error().to_string(), "HTTP status error: 404 Not Found - ");
      } else {
        EXPECT_EQ(outcome->error().to_string(),
                  "HTTP middleware error: error sending request: TLS certificate verification "
                  "failed: " +
                      want);
      }
      EXPECT_EQ(server.accepted(), 1) << "the request was sent again";
    }
  }
}

// Through a proxy the verdict is the same: a tunnel's server named by its subjectAltName only, an
// HTTPS proxy too, also when it is an IP address (no name sent); the proxy's answer to CONNECT
// never passes for the server's.
TEST_F(TrustVerdictTest, VerdictsThroughAProxyAreTheSame) {
  constexpr const char* kAccepted = "404";
  struct Case {
    const char* what;
    const char* proxy_cert;  // null: a plain HTTP proxy
    const char* proxy_host;
    const char* server;
    const char* host;
    const char* verdict;
    // Doubles as the sign of whether the proxy was accepted: 0 with a certificate means the client
    // refused it.
    int handshakes;  // the proxy's
  };
  const Case cases[] = {
      {"tunnel, good", nullptr, "127.0.0.1", "good", "localhost", kAccepted, 0},
      {"tunnel, CN only, DNS", nullptr, "127.0.0.1", "cn_dns", "localhost", "hostname mismatch", 0},
      {"tunnel, CN only, IP", nullptr, "127.0.0.1", "cn_ip", "127.0.0.1", "IP address mismatch", 0},
      {"tunnel, forged", nullptr, "127.0.0.1", "forged_rsa", "127.0.0.1",
       "certificate signature failure", 0},
      {"HTTPS proxy by IP, good", "good", "127.0.0.1", "good", "localhost", kAccepted, 1},
      {"HTTPS proxy by name, good", "good", "localhost", "good", "127.0.0.1", kAccepted, 1},
      {"HTTPS proxy by IP, CN only", "cn_ip", "127.0.0.1", "good", "localhost",
       "IP address mismatch", 0},
      {"HTTPS proxy by name, CN only", "cn_dns", "localhost", "good", "localhost",
       "hostname mismatch", 0},
      {"HTTPS proxy by IP, its server CN only", "good", "127.0.0.1", "cn_ip", "127.0.0.1",
       "IP address mismatch", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = dir_ + "/proxied" + std::to_string(n++);
    std::filesystem::create_directories(base);
    // Created before the environment is set, since HTTPS_PROXY needs its port.
    ConnectProxy proxy(dir_, c.proxy_cert);
    corvane_testing::ScopedEnv env;
    // The hosts are all loopback, so an inherited NO_PROXY that covers them would lead the request
    // round the proxy. One root, rsa_root, serves for the proxy's certificate and the server's
    // alike.
    env.without_proxies()
        .unset("NO_PROXY")
        .set("SSL_CERT_FILE", "")
        .set("SSL_CERT_DIR", "")
        .set("KESTRALI_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[" + dir_ + "/rsa_root.pem]")
        .set("HTTPS_PROXY", std::string(c.proxy_cert ? "https://" : "http://") + c.proxy_host +
                                ":" + std::to_string(proxy.port()));
    TlsServer server(dir_, c.server);
    auto client = kc::KestraliClient::with_retry_policy(
        *boost::urls::parse_uri("https://127.0.0.1:1/api/"), "key",
        kc::RetryPolicy{{0, 1'000'000}, {0, 8'000'000}, 5});
    ASSERT_TRUE(client) << client.error();
    const std::string url =
        "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/file";
    auto outcome = client->download_file_to_path_blocking(url, base + "/out", {});
    ASSERT_TRUE(outcome && !*outcome);
    // One side is made a std::string so that the texts are compared and not the pointers.
    if (c.verdict == std::string(kAccepted)) {
      EXPECT_EQ(outcome->error().to_string(), "HTTP status error: 404 Not Found - ");
    } else {
      EXPECT_EQ(outcome->error().to_string(),
                "HTTP middleware error: error sending request: TLS certificate verification "
                "failed: " +
                    std::string(c.verdict));
    }
    EXPECT_EQ(proxy.handshakes(), c.handshakes) << "the request was sent again";
    // Groups as (no handshake and a TLS proxy) ? 0 : 1. "HTTPS proxy by IP, CN only" gives 0,
    // because the refused proxy never opens the tunnel; "tunnel, forged" gives 1, because a plain
    // proxy has no handshakes and the server counts the connection before its own handshake fails.
    EXPECT_EQ(server.accepted(), c.handshakes == 0 && c.proxy_cert ? 0 : 1)
        << "the request was sent again";
  }
}
