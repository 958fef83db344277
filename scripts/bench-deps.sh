#!/usr/bin/env bash
# Installs the Debian packages only the benchmark uses (fio, the device-limit figures of the
# uncached reads), only when one is missing. Never fails: a package that cannot be installed
# leaves its figures out of the run, which reports it as missing.
set -uo pipefail

packages=(fio)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing Debian packages for the benchmark: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! { "${sudo_cmd[@]}" apt-get update -qq && "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
  echo "bench: could not install ${missing[*]}; the run goes on without it"
  exit 1
fi
