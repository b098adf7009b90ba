// Test helper: a studio on a data folder with the real route table, served
// on a free loopback port, and a client that sends the operation token.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/routes.h"
#include "app/server.h"

namespace tov::testing {

inline const std::string kTestToken = "00112233445566778899aabbccddeeff0011223344556677";

class Studio {
 public:
  explicit Studio(const std::string& folder) : server(folder, kTestToken, "") {
    loadError = server.loadActive();
    if (loadError) server.run.LastError = loadError.message();
    EXPECT_TRUE(server.listen(0, buildRoutes(server)).ok());
    port = std::stoi(server.address.substr(server.address.find(':') + 1));
    serving = std::thread([this] { (void)server.serve(); });
  }
  ~Studio() {
    server.stopListening();
    serving.join();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"X-Tov-Token", kTestToken}});
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
  // Posts `body` as the file part "file" of a multipart form to `path`.
  httplib::Result upload(const std::string& path, const std::string& body, const std::string& name = "archive.json") {
    return client().Post(path.c_str(), httplib::MultipartFormDataItems{{"file", body, name, "application/json"}});
  }

  Server server;
  Error loadError;
  int port = 0;
  std::thread serving;
};

}  // namespace tov::testing
