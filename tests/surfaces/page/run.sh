#!/bin/sh
# The page tests, skipped (77) where their tools are missing: ./run-tests installs them first.
cd "$(dirname "$0")"
if ! command -v node >/dev/null || [ ! -x /usr/bin/chromium ] || [ ! -d node_modules/playwright-core ]; then
    echo "skipped: needs node, /usr/bin/chromium and 'npm ci' in tests/surfaces/page"
    exit 77
fi
exec node --test --test-reporter=spec "$@"
