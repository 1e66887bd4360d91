#!/usr/bin/env bash
# What the tests need beyond the build: Node.js and the S3-compatible server of tests/s3,
# installed from npm into build/s3rver.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Installing Node.js and npm"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi

if [[ ! -f build/s3rver/node_modules/@20minutes/s3rver/package.json ]] ||
   ! cmp -s tests/s3/package.json build/s3rver/package.json; then
  echo "Installing the S3 test server from npm"
  mkdir -p build/s3rver
  cp tests/s3/package.json build/s3rver/package.json
  (cd build/s3rver && npm install --no-audit --no-fund --loglevel=error)
fi
