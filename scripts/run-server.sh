#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it in the foreground
# with its built-in defaults: data in $XDG_DATA_HOME/velvane (or
# ~/.local/share/velvane), messaging ports 12654 (TCP) and 12655 (UDP), log
# lines on stderr. Ctrl-C stops it (exit status 0). Further arguments go to
# the server, e.g. --tcp-port 0 --udp-port 0 or --data DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel "$(nproc)" --target velvane
exec build/service/velvane --foreground "$@"
