#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the server need.
# Idempotent: packages already installed are skipped; apt-get update runs at most once.
#   scripts/install-deps.sh          build + run + test (make test)
#   scripts/install-deps.sh --run    build + run only (make run): no database servers, no browser
#   scripts/install-deps.sh --bench  also the load tools and reference servers for bench/
#   scripts/install-deps.sh --fuzz   also clang 19 with libFuzzer (clang 14 lacks std::expected)
set -euo pipefail

pkgs=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  # the text tables are generated from its standard library at build time
  python3
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libssl-dev libcurl4-openssl-dev libbrotli-dev libarchive-dev libstb-dev libpng-dev libturbojpeg0-dev libogg-dev
  libre2-dev libfmt-dev zlib1g-dev
  libsoci-dev libsqlite3-dev sqlite3 libmariadb-dev libpq-dev unixodbc-dev tdsodbc
  # headers the one build folder is configured with, for the tests and benchmarks it
  # can also build (make run builds none of them)
  libgtest-dev libgmock-dev googletest libbenchmark-dev libxml2-dev
  # the console's web application: its pictures
  librsvg2-bin unicode-data
  # video thumbnails (the server runs <base>/bin/ffmpeg; make run links it)
  ffmpeg
)
# What only the tests use: the database servers they start, the browser of the web
# tests, and the tools the tests check files and certificates with.
test_pkgs=(
  mariadb-server mariadb-client postgresql postgresql-client openssl procps iproute2
  pngcheck opus-tools unzip chromium
)
# The web application builds with any Node 18 or newer already on PATH;
# Debian's own only when there is none.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
case "${1:-}" in
  --run) ;;
  --bench) pkgs+=("${test_pkgs[@]}" wrk nginx-light) ;;
  --fuzz) pkgs+=("${test_pkgs[@]}" clang-19 libclang-rt-19-dev) ;;
  *) pkgs+=("${test_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
