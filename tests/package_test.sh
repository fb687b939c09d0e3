#!/usr/bin/env bash
# Builds the Debian package from the build tree, installs it with apt-get, uses the installed
# programs, removes it again and checks that nothing of it is left outside the user's data.
# Usage: package_test.sh BUILD_DIR. Skipped (exit 77) without root, dpkg and apt-get.
set -euo pipefail
build=$(cd "$1" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v dpkg >/dev/null && command -v apt-get >/dev/null || skip "needs dpkg and apt-get"
dpkg -s zut-wallet >/dev/null 2>&1 && skip "zut-wallet is installed on this machine; leaving it alone"

work=$(mktemp -d)
cleanup() {
  [ -n "${wallet_pid:-}" ] && kill "$wallet_pid" 2>/dev/null || true
  dpkg -s zut-wallet >/dev/null 2>&1 && apt-get remove --purge -y -qq zut-wallet >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/zut-wallet_*.deb)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
installed=$(dpkg -L zut-wallet)

# The installed tools, with the ML-DSA-44 module found in its private folder.
/usr/bin/zut-wallet-cli mnemonic-new | grep -Eq '^\{"mnemonic":"([a-z]+ ){11}[a-z]+"\}$'
test -f /usr/share/applications/zut-wallet.desktop
test -f /usr/share/icons/hicolor/48x48/apps/zut-wallet.png
test -f /usr/lib/zut-wallet/libzut_mldsa44.so

# The window from its installed path keeps its wallets in the user's data folder.
export XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work/run}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
/usr/bin/zut-wallet >"$work/window.log" 2>&1 &
wallet_pid=$!
wallets="$XDG_DATA_HOME/zut-wallet/wallets"
for _ in $(seq 600); do [ -d "$wallets" ] && break; sleep 0.1; done
test -d "$wallets" || { echo "the installed window made no wallets folder"; cat "$work/window.log"; exit 1; }
kill -0 "$wallet_pid" || { echo "the installed window did not stay up"; cat "$work/window.log"; exit 1; }
kill "$wallet_pid"
wait "$wallet_pid" 2>/dev/null || true
wallet_pid=

export ZUT_WALLET_PASSWORD="package test password"
/usr/bin/zut-wallet-cli wallet-create "$wallets/test.zutw" >/dev/null
/usr/bin/zut-wallet-cli wallet-new-address "$wallets/test.zutw" p2pq | grep -q '"address":"zut1z'

DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq zut-wallet >/dev/null
left=0
while IFS= read -r path; do
  if [ -f "$path" ] || [ -L "$path" ]; then echo "left behind: $path"; left=1; fi
done <<<"$installed"
for dir in /usr/lib/zut-wallet /usr/share/zut-wallet /usr/share/doc/zut-wallet; do
  if [ -e "$dir" ]; then echo "left behind: $dir"; left=1; fi
done
[ "$left" -eq 0 ]
test -f "$wallets/test.zutw"  # the user's data stays
echo "package installed, used and removed cleanly"
