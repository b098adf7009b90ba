/*
 * Creates an Ed25519 key pair in a file only its owner can read, and turns two built programs into
 * a ZIP plus a signed JSON feed. Signing runs in a fixed order: the key is loaded and matched, the
 * ZIP is built in memory, its hash and size go into the release fields, and those fields are
 * signed. The finished document is then decoded and validated as a client would do it, and only
 * after that is anything written to the output folder. The helpers report failure as an empty
 * string or an error result, and OpenSSL objects are held by owning pointers, so early returns
 * release them.
 */
#include "release_tool/release_tool.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>

#include "core/files.h"
#include "core/hash.h"
#include "platform/platform.h"
#include "update/release.h"
#include "update/zip.h"

namespace tov::release {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The raw Ed25519 public key is 32 bytes, which base64 turns into 44 characters with one "=" at
// the end. An empty string means that OpenSSL could not export it.
std::string publicKeyOf(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1) return "";
  return update::encodeBase64(std::string_view(reinterpret_cast<const char*>(raw), len));
}

// The absolute, link-free form of the folder holding `path`.
std::string realFolderOf(const std::string& path) {
  // Cutting off the base name leaves the folder with its slash: "keys/a.pem" gives "keys/", and
  // "a.pem" gives an empty string. realpath fails on an empty string, hence the "." below.
  const std::string folder = path.substr(0, path.size() - baseName(path).size());
  char buf[PATH_MAX];
  if (!::realpath(folder.empty() ? "." : folder.c_str(), buf)) return "";
  return buf;
}

Result<Key> readPrivateKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  // The mask covers the group and other bits. Mode 0644 leaves 044 and is refused, while 0600
  // leaves 0 and passes.
  if (st.st_mode & 077) return Error::msg(path + ": 秘密鍵を本人以外も読めます（chmod 600 にしてください）");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return errnoError("open", path, errno);
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::fclose(f);
  // The null test has to come first, since the type is read from the key. Other key types stop
  // here because the fixed buffers in publicKeyOf and sign are sized for Ed25519.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error::msg(path + ": Ed25519の秘密鍵ではありません");
  return key;
}

std::string sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 hashes internally, so no digest is named and the whole message goes through the
  // one-shot call; OpenSSL offers no update steps for it. The signature is 64 bytes.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1) {
    return "";
  }
  return update::encodeBase64(std::string_view(reinterpret_cast<const char*>(sig), len));
}

Result<std::string> readProgram(const std::string& path) {
  TOV_ASSIGN_OR_RETURN(std::string bytes, readFile(path));
  if (bytes.empty()) return Error::msg(path + ": 空のファイルです");
  return bytes;
}

}  // namespace

Result<std::string> makeKeyPair(const std::string& privatePath, const std::string& sourceTree) {
  // The folder is resolved instead of the file, because the key file does not exist yet and
  // realpath needs an existing path.
  const std::string folder = realFolderOf(privatePath);
  if (folder.empty()) return Error::msg(privatePath + ": 保存先フォルダーがありません");
  char tree[PATH_MAX];
  // The added slash makes this a test on whole folder names: with the tree "/src/tov",
  // "/src/tov/keys" is inside but "/src/tov-keys" is not. Both sides are link-free, so a symbolic
  // link into the tree is also recognized.
  if (::realpath(sourceTree.c_str(), tree) && (folder == tree || folder.rfind(std::string(tree) + "/", 0) == 0)) {
    return Error::msg(privatePath + ": 秘密鍵をソースツリーの中には保存しません");
  }
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return Error::msg("鍵を作れません");
  // O_EXCL makes creation fail when the name exists, so an earlier key is never overwritten. The
  // mode is given at creation, so there is no moment when others could open the file.
  int fd = ::open(privatePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open", privatePath, errno);
  FILE* f = ::fdopen(fd, "w");
  // The umask may have removed bits from the creation mode, and fchmod sets exactly 0600. The
  // flush must precede fsync, because fsync does not see bytes still in the stdio buffer.
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                       std::fflush(f) == 0 && ::fsync(fd) == 0;
  std::fclose(f);
  // Removing a partly written file also lets the same command be run again, which O_EXCL would
  // otherwise refuse.
  if (!written) {
    ::unlink(privatePath.c_str());
    return Error::msg(privatePath + ": 秘密鍵を書き込めません");
  }
  return publicKeyOf(key.get());
}

Result<ReleaseOutput> writeRelease(const ReleaseInput& in, TimePoint now) {
  TOV_ASSIGN_OR_RETURN(Key key, readPrivateKey(in.privateKey));
  const std::string publicKey = publicKeyOf(key.get());
  if (!in.builtInKey.empty() && in.builtInKey != publicKey) {
    return Error::msg("この秘密鍵はビルドに組み込まれた公開鍵（TOLVANE_RELEASE_KEY）と対になっていません");
  }
  // File names are appended directly to this address, so without the slash the last folder name
  // and the file name would run together.
  if (in.baseURL.empty() || in.baseURL.back() != '/') return Error::msg("--base-url は \"/\" で終わるHTTPS URLにしてください");
  if (in.validDays < 1 || in.validDays > 30) return Error::msg("--valid-days は1から30です");
  TOV_ASSIGN_OR_RETURN(std::string program, readProgram(in.program));
  TOV_ASSIGN_OR_RETURN(std::string updater, readProgram(in.updater));
  const std::string zip = update::writeStoredZip({{std::string(platform::programFileName()), program, true},
                                                  {std::string(platform::updaterFileName()), updater, true}});
  const std::string zipName = std::string(platform::programFileName()) + "-" + in.version + ".zip";

  update::SignedRelease r;
  r.version = in.version;
  r.notes = in.notes;
  r.packageURL = in.baseURL + zipName;
  // Hash and size are taken from the same in-memory bytes that are written below, so the feed
  // describes exactly that ZIP.
  r.packageSHA256 = sha256Hex(zip);
  r.packageBytes = static_cast<int64_t>(zip.size());
  r.issuedAt = formatTimeSeconds(now);
  r.expiresAt = formatTimeSeconds(now + std::chrono::hours(24 * in.validDays));
  // The other fields must be set by now, since a later change would not be covered by the
  // signature.
  r.signature = sign(key.get(), update::signedMessage(r));
  if (r.signature.empty()) return Error::msg("署名できません");
  // The document is the signed text itself with its closing brace removed and the signature added
  // as the last member. Base64 has no characters that JSON must escape, so it can be inserted as
  // it is.
  std::string document = update::signedMessage(r);
  document.pop_back();
  document += ",\"signature\":\"" + r.signature + "\"}\n";

  // The document as written must pass the studio's own checks (against any
  // older version: this tool may be built as the version it releases).
  ReleaseOutput out;
  out.feedURL = in.baseURL + "release.json";
  TOV_ASSIGN_OR_RETURN(update::SignedRelease decoded, update::decodeSignedRelease(document));
  const std::string rawKey = *update::decodeBase64(publicKey);
  if (Error e = update::validateReleaseAgainst("0.0.0", out.feedURL, rawKey, now, decoded)) {
    return errorf("作成した更新情報が検証に通りません: %w", {e});
  }
  out.zipPath = joinPath(in.outFolder, zipName);
  out.feedPath = joinPath(in.outFolder, "release.json");
  // The ZIP goes first: if writing it fails, no new feed is left pointing at a package that is not
  // there.
  TOV_RETURN_IF_ERROR(atomicFile(out.zipPath, zip));
  TOV_RETURN_IF_ERROR(atomicFile(out.feedPath, document));
  ::chmod(out.zipPath.c_str(), 0644);
  ::chmod(out.feedPath.c_str(), 0644);
  return out;
}

}  // namespace tov::release
