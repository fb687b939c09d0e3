// TLS connections against a local TLS server whose self-signed certificate is made at test time.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <thread>

#include "core/network.h"
#include "tests/support/loop.h"

using namespace zut;
using namespace zut::test;
using asio::ip::tcp;

namespace {

// Makes throwaway certificates in memory, serves them from a small line-based TLS server and
// checks which ones ElectrumClient accepts. self_signed returns certificate and key as PEM text;
// the server loads both, while a test passes at most the certificate to the client as extra trust.
// The server runs on its own thread and io_context, the client on the fixture's io. They meet over
// a loopback socket, and the host name the server saw crosses threads under a mutex.
struct Credentials {
  std::string cert_pem, key_pem;
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Copied before the free, since data points into the BIO's own memory.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

// A self-signed certificate for `san` (e.g. "DNS:localhost"), valid for a day.
Credentials self_signed(const std::string& cn, const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equal to subject, together with signing by the certificate's own key, is what makes it
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signed last, because the signature covers the fields set above.
  X509_sign(x, key, EVP_sha256());
  BIO* cert = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert, x);
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(x);
  EVP_PKEY_free(key);
  return {bio_text(cert), bio_text(priv)};
}

// Answers every request line with {"id": ID, "result": "tls-ok"}; records the SNI name seen.
class TlsServer {
 public:
  explicit TlsServer(const Credentials& c) : _ctx(asio::ssl::context::tls_server) {
    _ctx.use_certificate_chain(asio::buffer(c.cert_pem));
    _ctx.use_private_key(asio::buffer(c.key_pem), asio::ssl::context::pem);
    _acceptor.open(tcp::v4());
    // Port 0 lets the system pick a free port, which port() reads back.
    _acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    _acceptor.listen();
    // Queued before the thread starts, because run() returns at once when it has no work.
    asio::co_spawn(_io, accept_loop(), asio::detached);
    _thread = std::thread([this] { _io.run(); });
  }
  ~TlsServer() {
    _io.stop();
    _thread.join();
  }
  uint16_t port() const { return _acceptor.local_endpoint().port(); }
  std::string sni() {
    std::lock_guard lk(_mu);
    return _sni;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto sock = co_await _acceptor.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so accepting goes on meanwhile. A failed handshake
      // or a closed connection throws inside that session and ends it alone.
      asio::co_spawn(_io, session(std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), _ctx)),
                     asio::detached);
    }
  }
  asio::awaitable<void> session(std::shared_ptr<asio::ssl::stream<tcp::socket>> s) {
    co_await s->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    if (const char* name = SSL_get_servername(s->native_handle(), TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lk(_mu);
      _sni = name;
    }
    std::string buf;
    for (;;) {
      size_t n = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf), '\n', asio::use_awaitable);
      Json req = Json::parse(buf.substr(0, n));
      // One read may bring in more than a single line, so only the n bytes through the newline are
      // dropped.
      buf.erase(0, n);
      std::string reply = Json{{"id", req["id"]}, {"result", "tls-ok"}}.dump() + "\n";
      co_await asio::async_write(*s, asio::buffer(reply), asio::use_awaitable);
    }
  }

  asio::io_context _io;
  asio::ssl::context _ctx;
  // Declared after _io, because its initializer uses it.
  tcp::acceptor _acceptor{_io};
  std::thread _thread;
  std::mutex _mu;
  std::string _sni;
};

struct Tls : ::testing::Test {
  asio::io_context io;

  std::shared_ptr<ElectrumClient> client(const std::string& host, uint16_t port, const std::string& trust = "") {
    auto c = std::make_shared<ElectrumClient>(io.get_executor(), host, port, true);
    c->timers = fast_timers();
    c->extra_ca_pem = trust;
    return c;
  }
};

}  // namespace

// Each connect breaks one condition: first the name matches but the signer is unknown, then the
// signer is trusted but the name differs.
TEST_F(Tls, CertificateThatDoesNotVerifyFailsTheConnect) {
  Credentials creds = self_signed("localhost", "DNS:localhost");
  TlsServer server(creds);
  // Not signed by any authority the platform trusts.
  EXPECT_FALSE(run(io, client("localhost", server.port())->connect()));
  // Trusted, but naming another host than the one dialled.
  EXPECT_FALSE(run(io, client("127.0.0.1", server.port(), creds.cert_pem)->connect()));
  Credentials other = self_signed("other.example", "DNS:other.example");
  TlsServer elsewhere(other);
  EXPECT_FALSE(run(io, client("localhost", elsewhere.port(), other.cert_pem)->connect()));
}

TEST_F(Tls, TrustedCertificateConnectsAndCarriesRequests) {
  Credentials creds = self_signed("localhost", "DNS:localhost");
  TlsServer server(creds);
  auto c = client("localhost", server.port(), creds.cert_pem);
  Json version;
  // Set before connect(), which triggers it.
  c->on_connected = [&](const Json& v) { version = v; };
  ASSERT_TRUE(run(io, c->connect()));
  // The server answers the client's opening version request with the same fixed result as any
  // other.
  EXPECT_EQ(version, "tls-ok");
  // The session stores the name before its first reply, so it is in place once the version has
  // arrived.
  EXPECT_EQ(server.sni(), "localhost");
  EXPECT_EQ(*run(io, c->send("anything")), "tls-ok");
  run(io, c->disconnect());
  EXPECT_FALSE(c->connected());
}
