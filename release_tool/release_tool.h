// The publisher's side of the self-update: the release key pair and the
// signed release (feed document and ZIP) that the studio accepts.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"

namespace tov::release {

// Makes an Ed25519 key pair: the private key goes to `privatePath` (PEM,
// mode 0600, never over an existing file, never inside `sourceTree`); the
// public key is returned as the 44-character base64 text of
// TOLVANE_RELEASE_KEY.
Result<std::string> makeKeyPair(const std::string& privatePath, const std::string& sourceTree);

struct ReleaseInput {
  std::string privateKey;   // path of the PEM file made by makeKeyPair
  std::string program;      // the built TolvaneArchiveStudio
  std::string updater;      // the built TolvaneUpdater
  std::string version;
  std::string notes;
  std::string baseURL;      // HTTPS folder the two files are published in, ending in "/"
  int validDays = 14;
  std::string outFolder;
  std::string builtInKey;   // the key this build's studio trusts (base64); empty: none built in
};

struct ReleaseOutput {
  std::string feedPath, zipPath;  // written files
  std::string feedURL;            // what operators configure
};

// Writes the ZIP holding both programs and the signed feed document, after
// the document as written has passed the studio's own release checks with
// the pair's public key (and that key is the built-in one, when there is one).
Result<ReleaseOutput> writeRelease(const ReleaseInput& in, TimePoint now);

}  // namespace tov::release
