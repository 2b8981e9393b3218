#!/usr/bin/env bash
# Start-up failures of the shipped program: no display ends it with status
# 101 and one line; an unusable data folder ends it through the failing
# setup hook, after the application was built.
set -u
bin=$1
run_gui=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

env -u DISPLAY -u WAYLAND_DISPLAY PIXMILL_DATA_DIR="$tmp/data" timeout 60 "$bin" >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" -eq 101 ] || fail "no display: status $status"
grep -q '^Pixmill を起動できませんでした: ' "$tmp/err" || fail "no display: $(cat "$tmp/err")"
[ ! -e "$tmp/data" ] || fail "no display: the data folder was created"

touch "$tmp/file"
PIXMILL_DATA_DIR="$tmp/file/below" timeout 60 "$run_gui" "$bin" >"$tmp/out" 2>"$tmp/err"
status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "unusable data folder: status $status"
# The system's text for ENOTDIR, in Japanese where the system has it, as the window speaks Japanese.
grep -q -e 'Not a directory' -e 'ディレクトリではありません' "$tmp/err" || fail "unusable data folder: $(cat "$tmp/err")"
grep -q 'Pixmill を起動できませんでした' "$tmp/err" && fail "unusable data folder ended before the event loop"
echo "startup failures: passed"
