#!/bin/sh
# Installs hub-sim's npm packages from the lock file (npm ci) when node_modules is missing
# or was installed from another lock file. Safe to run before every use.
set -eu
cd "$(dirname "$0")"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "hub-sim setup: node and npm are needed (Node.js 20 or later)" >&2
    exit 1
fi
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)'; then
    echo "hub-sim setup: Node.js 20 or later is needed, found $(node --version)" >&2
    exit 1
fi
if ! command -v openssl >/dev/null 2>&1; then
    echo "hub-sim setup: warning: the openssl command is missing; hub-sim needs it to make its certificate" >&2
fi

stamp=node_modules/.hub-sim-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    exit 0
fi
npm ci --no-audit --no-fund
echo "$want" > "$stamp"
