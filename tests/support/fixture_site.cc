/*
 * Runs an HTTPS server on a free loopback port that answers for the source host from a table of
 * page handlers. The constructor makes the certificate, binds the port, starts the listening
 * thread and returns only once the server runs. Tests change the table while server threads read
 * it, so pages and visit counts share one mutex. Each GET is counted and its handler looked up
 * under that lock, then the handler runs without it. Stopping ends the server and joins the
 * thread, and the destructor does the same if nobody has yet.
 */
#include "tests/support/fixture_site.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "core/urls.h"

namespace tov::testsupport {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fixture site: %s\n", what);
  std::abort();
}

// A fresh key and a self-signed certificate for the source host and 127.0.0.1.
void makeCertificate(EVP_PKEY** keyOut, X509** certOut) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("cannot make a key");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means version 3, the version that allows the extension added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string host(sourceHost());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + host + ",IP:127.0.0.1";
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("cannot sign the certificate");
  *keyOut = key;
  *certOut = cert;
}

}  // namespace

struct FixtureSite::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  // Guards pages, visits and stopped.
  mutable std::mutex mu;
  std::map<std::string, PageHandler> pages;
  std::map<std::string, int> visits;
  bool stopped = false;

  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    PageHandler handler;
    FixtureRequest r;
    r.path = req.path;
    // The page is looked up by path alone; the query is passed on as it was sent. For /a?x=1 the
    // path is /a and the query x=1.
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Counts from 1 and includes requests for paths without a page, so visits() also reports
      // those answered with 404.
      r.visit = ++visits[req.path];
      // The handler is copied so that it can run after the lock is released. It may then call
      // setPage or visits itself without deadlock, and replacing the page does not destroy a
      // function that is still running.
      if (auto it = pages.find(req.path); it != pages.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      res.set_content("<html><head><title>Not Found</title></head><body>not found</body></html>",
                      "text/html; charset=utf-8");
      return;
    }
    FixtureResponse answer = handler(r);
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    // Makes the browser ask again each time; a cached copy would hide a changed page and leave the
    // visit uncounted.
    res.set_header("Cache-Control", "no-store");
    res.set_content(answer.body, answer.contentType.c_str());
  }
};

FixtureSite::FixtureSite() : impl_(std::make_unique<Impl>()) {
  makeCertificate(&impl_->key, &impl_->cert);
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert, impl_->key);
  if (!impl_->server->is_valid()) die("cannot set up TLS");
  impl_->server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); });
  // Binding here, before the thread starts, makes the port known to the caller and lets a failure
  // end the program at once.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) die("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { impl_->server->listen_after_bind(); });
  // A stop() that comes before the server runs would be lost.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FixtureSite::~FixtureSite() { stop(); }

std::string FixtureSite::certificatePem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, impl_->cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so it must be copied before BIO_free.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

// Carries the source host's origin and not this server's port; the browser gets here through the
// wrapper's host mapping.
std::string FixtureSite::url(std::string_view path) { return sourceOrigin() + std::string(path); }

void FixtureSite::setPage(const std::string& path, std::string html) {
  setHandler(path, [html = std::move(html)](const FixtureRequest&) {
    FixtureResponse r;
    r.body = html;
    return r;
  });
}

// Replaces any earlier handler for the path but keeps its visit count. Requests already being
// answered finish with the old one.
void FixtureSite::setHandler(const std::string& path, PageHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pages[path] = std::move(handler);
}

void FixtureSite::setRedirect(const std::string& path, std::string location) {
  setHandler(path, [location = std::move(location)](const FixtureRequest&) {
    FixtureResponse r;
    r.status = 302;
    r.location = location;
    return r;
  });
}

void FixtureSite::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pages.erase(path);
}

// Counts go too, so the next visit to any path is number 1 again.
void FixtureSite::clear() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pages.clear();
  impl_->visits.clear();
}

int FixtureSite::visits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->visits.find(path);
  return it == impl_->visits.end() ? 0 : it->second;
}

// The flag lets only the first call through. The lock must be released before the join: a request
// still in serve() needs the same mutex, and the server thread could not finish while it waits.
void FixtureSite::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tov::testsupport
