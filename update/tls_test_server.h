// Test helper: a TLS server on 127.0.0.1 that answers every request by
// running a script that writes raw bytes, so tests can send what no proper
// server would (a header one byte at a time, a header without end, a body
// without end) and present certificates of every kind.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "tests/support/raw_socket.h"

namespace tov::update::testing {

struct TestCertificate {
  std::string host;              // the name the certificate is for
  bool subjectAltName = true;    // false: the name is only the common name
  bool expired = false;
};

// Writes to the client; false once the client is gone.
using WriteFn = std::function<bool(std::string_view)>;
using ScriptFn = std::function<void(const WriteFn&)>;

class TlsTestServer {
 public:
  TlsTestServer(const TestCertificate& cert, ScriptFn script) : script_(std::move(script)) {
    // Writing to a client that went away must fail, not end the test.
    platform::ignoreBrokenPipes();
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert_), cert.expired ? -7200 * 24 : -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), cert.expired ? -3600 : 24 * 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cert.host.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    if (cert.subjectAltName) {
      const std::string san = "DNS:" + cert.host;
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    thread_ = std::thread([this] { serve(); });
  }
  ~TlsTestServer() {
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  int port() const { return listener_.port(); }
  std::string certificatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
  }
  // Bytes the scripts managed to hand to TLS so far.
  size_t written() const { return written_; }

 private:
  void serve() {
    while (!stop_) {
      std::optional<testsupport::RawSocket> client = listener_.accept(20);
      if (!client) continue;
      client->setTimeouts(200);
      SSL* ssl = SSL_new(ctx_);
      // OpenSSL takes a Windows socket in an int as well.
      SSL_set_fd(ssl, static_cast<int>(client->handle()));
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        script_([&](std::string_view bytes) {
          if (stop_) return false;
          while (!bytes.empty()) {
            int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            written_ += static_cast<size_t>(n);
            bytes.remove_prefix(static_cast<size_t>(n));
          }
          return true;
        });
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
  }

  ScriptFn script_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  testsupport::RawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> written_{0};
  std::thread thread_;
};

}  // namespace tov::update::testing
