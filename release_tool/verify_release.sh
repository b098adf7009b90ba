#!/usr/bin/env bash
# Checks a signed release without the studio's code: rebuilds the signed
# bytes from the feed document with python3, verifies the Ed25519 signature
# with openssl against the public key (the TOLVANE_RELEASE_KEY text), and,
# given the ZIP, checks its size and SHA-256 against the document.
#   usage: verify_release.sh <release.json> <public key, base64> [<release ZIP>]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 <release.json> <public key, base64> [<release ZIP>]" >&2; exit 2; }
feed=$1 key=$2 zip=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$feed" "$key" "$work" <<'PY'
import base64, json, sys
feed, key, work = sys.argv[1:4]
doc = json.load(open(feed, encoding="utf-8"))
order = ["version", "notes", "packageURL", "packageSHA256", "packageBytes", "issuedAt", "expiresAt"]
text = json.dumps({k: doc[k] for k in order}, ensure_ascii=False, separators=(",", ":"))
for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
    text = text.replace(ch, esc)
open(work + "/message", "wb").write(text.encode("utf-8"))
open(work + "/signature", "wb").write(base64.b64decode(doc["signature"], validate=True))
raw = base64.b64decode(key, validate=True)
assert len(raw) == 32, "the public key is not 32 bytes"
spki = bytes.fromhex("302a300506032b6570032100") + raw
open(work + "/public.pem", "w").write(
    "-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(spki).decode() + "\n-----END PUBLIC KEY-----\n")
open(work + "/package", "w").write("%s %d\n" % (doc["packageSHA256"], doc["packageBytes"]))
PY

openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$work/message" -sigfile "$work/signature"
if [ -n "$zip" ]; then
  read -r sha bytes < "$work/package"
  [ "$(sha256sum < "$zip" | cut -d' ' -f1)" = "$sha" ] || { echo "ZIP SHA-256 differs" >&2; exit 1; }
  [ "$(stat -c %s "$zip")" = "$bytes" ] || { echo "ZIP size differs" >&2; exit 1; }
  echo "ZIP size and SHA-256 match"
fi
