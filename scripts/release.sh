#!/usr/bin/env bash
# Makes a release that installed copies of Nivra Remote update themselves to: builds the
# application bundle, packs it, signs it with minisign and writes the release manifest.
#
#   bash scripts/release.sh -k nivra-release.key [options] VERSION
#
#   -k FILE  the minisign secret key (asks for its password unless it has none)
#   -p FILE  its public key: the built program trusts it for the next updates, and the
#            signature is checked against it (default: the -k file with ".pub" in place of
#            ".key", when it exists)
#   -o DIR   where the release goes (default: build/release-out)
#   -r URL   the release repository's download folder, ending in "/" (default: the one the
#            program is built with)
#   -n TEXT  the release notes
#   -b APP   pack this already built "<name>.app" folder instead of building one
#
# It writes, ready to upload:
#   DIR/nivra-remote-vVERSION/Nivra.Remote.app.tar.gz          the archive
#   DIR/nivra-remote-vVERSION/Nivra.Remote.app.tar.gz.minisig  its signature
#   DIR/nivra-remote/latest.json                               the manifest
# Upload the first folder's files to the release tagged "nivra-remote-vVERSION" and
# latest.json to the release tagged "nivra-remote" (replacing the one there), in that order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '2,23p' "$0" >&2
  exit 2
}

key="" pub="" out="$root/build/release-out" notes="" app=""
releases="https://github.com/nivra-remote/nivra-releases/releases/download/"
while getopts "k:p:o:r:n:b:" opt; do
  case "$opt" in
    k) key=$OPTARG ;;
    p) pub=$OPTARG ;;
    o) out=$OPTARG ;;
    r) releases=$OPTARG ;;
    n) notes=$OPTARG ;;
    b) app=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -eq 1 && -n "$key" ]] || usage
version=$1

die() {
  echo "release: $*" >&2
  exit 1
}
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] ||
  die "\"$version\" is not a version like 1.2.0"
[[ -f "$key" ]] || die "no secret key at $key"
if [[ -z "$pub" && "$key" == *.key && -f "${key%.key}.pub" ]]; then pub=${key%.key}.pub; fi
[[ -z "$pub" || -f "$pub" ]] || die "no public key at $pub"
[[ "$releases" == */ ]] || die "the release address must end in \"/\""
case "$(uname -m)" in
  x86_64) target=linux-x86_64 ;;
  aarch64) target=linux-aarch64 ;;
  *) die "no release target for $(uname -m)" ;;
esac
command -v minisign >/dev/null || die "minisign is not installed (bash scripts/install-deps.sh)"

if [[ -z "$app" ]]; then
  # The version is set in the sources before a release is made.
  grep -q "kVersion = \"$version\"" "$root/app/lib.h" ||
    die "app/lib.h does not say version $version; set it there first"
  grep -q "<string>$version</string>" "$root/app/bundle/Info.plist" ||
    die "app/bundle/Info.plist does not say version $version; set it there first"
  [[ -n "$pub" ]] || die "give the public key (-p) that the released program will trust"
  (cd "$root/app/ui" && { [[ -d node_modules ]] || npm ci --no-audit --no-fund --silent; } &&
    npm run build --silent >/dev/null)
  build="$root/build/release-pkg"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIVRA_BENCH=OFF \
    -DNIVRA_UPDATE_PUBKEY="$(base64 -w0 "$pub")" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target nivra-remote
  rm -rf "$build/bundle"
  cmake --install "$build" --prefix "$build/bundle" >/dev/null
  app="$build/bundle/Nivra Remote.app"
fi
app=${app%/}
[[ "$app" == *.app && -d "$app" && ! -L "$app" ]] || die "$app is not a bundle folder"
[[ -f "$app/Contents/Info.plist" && -d "$app/Contents/MacOS" ]] ||
  die "$app has no Contents/Info.plist or Contents/MacOS"
grep -qF "$version" "$app/Contents/Info.plist" ||
  die "$app/Contents/Info.plist does not name version $version"

name="Nivra.Remote.app.tar.gz"
tag="nivra-remote-v$version"
mkdir -p "$out/$tag" "$out/nivra-remote"
archive="$out/$tag/$name"
rm -f "$archive" "$archive.minisig"
# Owned by root in the archive; the installer applies modes and times, never owners.
tar -C "$(dirname "$app")" --sort=name --owner=0 --group=0 --numeric-owner \
  -czf "$archive" "$(basename "$app")"
# Signed in the prehashed form (-H), which installed copies check in pieces; they check the
# legacy form only for archives up to 32 MiB, since it needs the whole archive in memory.
minisign -S -H -s "$key" -m "$archive" -x "$archive.minisig" \
  -t "version:$version file:$name" >/dev/null
if [[ -n "$pub" ]]; then
  minisign -V -H -q -p "$pub" -m "$archive" -x "$archive.minisig" ||
    die "the signature does not check against $pub"
fi

url="$releases$tag/$name"
python3 - "$version" "$notes" "$url" "$archive.minisig" "$target" \
  >"$out/nivra-remote/latest.json" <<'EOF'
import datetime, json, sys
version, notes, url, sig_file, target = sys.argv[1:]
with open(sig_file) as f:
    signature = f.read()
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {target: {"url": url, "signature": signature}},
}
json.dump(manifest, sys.stdout, indent=2)
print()
EOF
echo "Release $version: $out/$tag/ and $out/nivra-remote/latest.json"
echo "Archive address: $url"
