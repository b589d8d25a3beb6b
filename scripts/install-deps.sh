#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: does nothing when all
# are present. Runs as root (apt-get). The kernel the VM tests boot is not installed here: the build
# fetches its package (tests/kernel/kernel_image.sh).
set -euo pipefail

PACKAGES=(gcc g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev nlohmann-json3-dev
          man-db groff-base clang libclang-rt-14-dev sqlite3
          etcd-server libgrpc++-dev protobuf-compiler-grpc golang-etcd-server-dev openssl
          sg3-utils libsgutils2-dev libudev-dev umockdev libumockdev-dev pkg-config
          prometheus lintian dpkg-dev systemd
          qemu-system-x86 udev kmod busybox-static linux-libc-dev)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
