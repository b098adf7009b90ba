// A studio on a data folder for route tests: the real route table served on
// a free loopback port, and a client that passes the guard. The documents
// the tests import come from archive/testing (ArchiveDoc, transcriptURL).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "app/server.h"
#include "archive/testing/archive_doc.h"
#include "core/files.h"
#include "core/text.h"

namespace tov::testing {

inline const std::string kTestToken = "00112233445566778899aabbccddeeff0011223344556677";

// The body of an error answer with `message`, as errResponse writes it.
inline std::string errorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

class Studio {
 public:
  // `routes` builds the route table (tests may swap a family's options).
  explicit Studio(const std::string& folder, const std::string& browser = "",
                  const std::function<Router(Server&)>& routes = buildRoutes)
      : server(folder, kTestToken, browser) {
    loadError = server.loadActive();
    if (loadError) server.run.LastError = loadError.message();
    EXPECT_TRUE(server.listen(0, routes(server)).ok());
    port = std::stoi(server.address.substr(server.address.find(':') + 1));
    serving = std::thread([this] { (void)server.serve(); });
  }
  ~Studio() {
    server.stopListening();
    serving.join();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"X-Tov-Token", kTestToken}, {"Origin", "http://" + server.address}});
    // Generous both ways: a 350 MiB upload to a machine busy writing to
    // disk can stall for longer than the library's 5 s write default.
    c.set_read_timeout(std::chrono::seconds(60));
    c.set_write_timeout(std::chrono::seconds(60));
    return c;
  }
  httplib::Result importDoc(const std::string& body, const std::string& field = "file",
                            const std::string& fileName = "archive.json") {
    return client().Post("/api/import", httplib::MultipartFormDataItems{{field, body, fileName, "application/json"}});
  }
  httplib::Result postJSON(const std::string& path, const std::string& body) {
    return client().Post(path.c_str(), body, "application/json");
  }
  // The non-empty lines of the active snapshot's log `<active><suffix>`.
  std::vector<std::string> logLines(std::string_view suffix) {
    std::vector<std::string> out;
    auto text = readFile(joinPath(server.folder, server.active + std::string(suffix)));
    if (!text.ok()) return out;
    for (auto line : splitString(*text, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  Server server;
  Error loadError;
  int port = 0;
  std::thread serving;
};

// An upload of `doc` as the multipart file part "file" whose body stops
// half-way until release(), as a slow peer's would; sent on its own thread.
class HeldUpload {
 public:
  HeldUpload(Studio& studio, const std::string& path, const std::string& doc)
      : body_("--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"held.json\"\r\n"
              "Content-Type: application/json\r\n\r\n" + doc + "\r\n--b0undary--\r\n"),
        released_(release_.get_future().share()) {
    sending_ = std::thread([this, &studio, path] {
      result_.emplace(studio.client().Post(
          path.c_str(), body_.size(),
          [this](size_t offset, size_t, httplib::DataSink& sink) {
            const size_t half = body_.size() / 2;
            if (offset == 0) return sink.write(body_.data(), half);
            released_.wait();
            return sink.write(body_.data() + offset, body_.size() - offset);
          },
          "multipart/form-data; boundary=b0undary"));
    });
  }
  ~HeldUpload() {
    release();
    if (sending_.joinable()) sending_.join();
  }
  void release() {
    if (!releasedOnce_) release_.set_value();
    releasedOnce_ = true;
  }
  // The answer, once the rest was sent.
  httplib::Result& result() {
    release();
    if (sending_.joinable()) sending_.join();
    return *result_;
  }

 private:
  std::string body_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool releasedOnce_ = false;
  std::optional<httplib::Result> result_;
  std::thread sending_;
};

// Waits (up to 20 s) until a temporary file appears in `folder`: an upload
// is being received.
inline bool waitForTempFile(const std::string& folder) {
  for (int i = 0; i < 4000; ++i) {
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
      if (startsWith(f.path().filename().string(), ".tov-")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A fresh data folder per test.
class StudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = makeUniqueFolder(systemTempDir(), "tov-studio-").value();
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string folder;
};

}  // namespace tov::testing
