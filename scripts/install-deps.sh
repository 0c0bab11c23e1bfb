#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    zlib1g-dev libssl-dev
    python3
    curl       # the client of the Digest and Basic authentication tests
    # Oracles of the documents tests, and the JSON library the JSON benchmark
    # measures against (benchmark only, never linked into the product).
    jq gzip tar pngcheck nlohmann-json3-dev
    locales    # locale sources: number texts are tested under a decimal-comma locale
    # xmllint checks that the XML writer's documents are well formed; libxml2
    # and pugixml are what the XML benchmark measures against (benchmark only).
    libxml2-utils libxml2-dev libpugixml-dev
    # Peers of the network tests, all on loopback or in a namespace the test
    # makes: socat for TCP, dnsmasq with dig as its oracle for DNS, iproute2
    # to set up the namespace.
    socat dnsmasq-base bind9-dnsutils iproute2
    # Peers of the secure session tests on loopback: the openssl tool (also
    # makes the test CA and keys), curl, gnutls-serv (the one local peer that
    # still speaks 3DES), and python's cryptography for the test-only SSL 3.0
    # peer.
    openssl curl gnutls-bin python3-cryptography
    # The second compiler the project must build with, and its libFuzzer and
    # sanitizer runtimes for the fuzz targets (scripts/fuzz.sh).
    clang libclang-rt-14-dev
    # The end-to-end tests drive the server from pytest in a network
    # namespace of their own (unshare from util-linux, ip from iproute2);
    # systemd-analyze checks the unit file, systemd-run starts the server
    # under a user service manager where there is one.
    python3-pytest util-linux systemd
    # The browser tests of the web pages: headless Chromium driven through
    # its WebDriver from python.
    chromium chromium-driver python3-selenium
    # The web benchmark: wrk and ab load the server, nginx serves the same
    # bytes as the reference (bench/web).
    wrk nginx apache2-utils
    libnginx-mod-rtmp  # nginx relaying RTMP: the live media benchmark's reference (bench/live)
    # The live media tests make their H.264, HEVC and AAC streams with ffmpeg
    # and check what viewers received by decoding it (ffmpeg, ffprobe).
    ffmpeg
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
