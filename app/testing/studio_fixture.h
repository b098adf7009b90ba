// A studio on a data folder for route tests: the real route table served on
// a free loopback port, and a client that passes the guard. The documents
// the tests import come from archive/testing (ArchiveDoc, transcriptURL).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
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
