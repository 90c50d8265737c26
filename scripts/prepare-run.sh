#!/usr/bin/env bash
# Lays out ./run/ for `make run`: the default configuration (only when missing, mode 0600),
# the documented example of every setting beside it, and the shipped data files.
set -euo pipefail
build=${1:-build}; dir=${2:-run}
mkdir -p "$dir/config"
if [[ ! -f "$dir/config/kestrovasvr.ini" ]]; then
  install -m 0600 assets/config/kestrovasvr.ini "$dir/config/kestrovasvr.ini"
fi
install -m 0644 assets/config/kestrovasvr.example.ini "$dir/config/kestrovasvr.example.ini"
# Shipped data files, refreshed on every run (never the configuration).
mkdir -p "$dir/frame/signature"
install -m 0644 assets/signature/sign.txt "$dir/frame/signature/sign.txt"
# Pictures drawn by the build (stock avatars, default pictures, file-type icons).
cp -R "$build/assets/gen/out/." "$dir/"
# Video thumbnails run <base>/bin/ffmpeg: link Debian's when it is installed,
# leaving a converter the operator put there alone.
if ffmpeg=$(command -v ffmpeg) && [[ ! -e "$dir/bin/ffmpeg" || -L "$dir/bin/ffmpeg" ]]; then
  mkdir -p "$dir/bin"
  ln -sfn "$ffmpeg" "$dir/bin/ffmpeg"
fi
