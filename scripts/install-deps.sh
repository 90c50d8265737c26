#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the server need.
# Idempotent: packages already installed are skipped; apt-get update runs at most once.
#   scripts/install-deps.sh          build + test + run
#   scripts/install-deps.sh --bench  also the load tools and reference servers for bench/
#   scripts/install-deps.sh --fuzz   also clang 19 with libFuzzer (clang 14 lacks std::expected)
set -euo pipefail

pkgs=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libssl-dev libcurl4-openssl-dev libbrotli-dev libarchive-dev libstb-dev libpng-dev libturbojpeg0-dev libogg-dev
  libre2-dev libfmt-dev zlib1g-dev
  libsoci-dev libsqlite3-dev sqlite3 libmariadb-dev libpq-dev unixodbc-dev tdsodbc
  # tests
  libgtest-dev libgmock-dev googletest libbenchmark-dev libxml2-dev
  mariadb-server mariadb-client postgresql postgresql-client openssl procps iproute2
  pngcheck opus-tools unzip
  # the console's web application: its browser tests, its pictures
  chromium librsvg2-bin unicode-data
  # video thumbnails (the server runs <base>/bin/ffmpeg; make run links it)
  ffmpeg
)
# The web application builds with any Node 18 or newer already on PATH;
# Debian's own only when there is none.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
case "${1:-}" in
  --bench) pkgs+=(wrk nginx-light) ;;
  --fuzz) pkgs+=(clang-19 libclang-rt-19-dev) ;;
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
