#!/bin/sh
# Runs the command in a new user and network namespace with only loopback
# up: whatever the tests start can listen on loopback and on addresses the
# tests add, never on the machine's own interfaces. VELVANE_TEST_NAMESPACE
# tells the tests that they run in such a namespace, where they may add
# loopback addresses. Exit status 77 (skipped) where unprivileged
# namespaces are not allowed.
if ! unshare -rn true 2>/dev/null; then
    echo "unprivileged user and network namespaces are not available: skipped"
    exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && VELVANE_TEST_NAMESPACE=1 exec "$@"' run-in-namespace "$@"
