// The studio as the end-to-end update test runs it: the real program, told
// by the test's environment which release key and which HTTPS certificate to
// trust and where the release host listens, and never opening a window.
// Built for tests only; the released program has no such switches.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/files.h"
#include "update/fetch.h"
#include "update/release.h"

int main(int argc, char** argv) {
  tov::update::setReleaseKeyForTest(std::string(std::getenv("TOV_E2E_RELEASE_KEY")));
  tov::update::setTransportForTest(tov::update::TransportForTest{
      *tov::readFile(std::getenv("TOV_E2E_CA_FILE")), "127.0.0.1", std::atoi(std::getenv("TOV_E2E_PORT"))});
  std::vector<std::string> args(argv + 1, argv + argc);
  args.push_back("-no-open");
  return tov::runStudio(args);
}
