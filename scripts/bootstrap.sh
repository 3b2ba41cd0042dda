#!/usr/bin/env bash
# Installs the Debian packages named in scripts/deps/<list>.txt that are missing.
# As root it runs apt-get; otherwise it prints the exact command and fails.
# On a Mac it checks Homebrew's formulas in scripts/deps/homebrew.txt instead (for the lists
# base and package; the others are for Linux) and prints the brew command for those missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(uname -s)" = Darwin ]; then
  for list in "$@"; do
    case $list in
      base | package) ;;  # zip and unzip come with macOS
      *)
        echo "scripts/bootstrap.sh: '$list' needs Linux; on a Mac, make build, make test and make run work" >&2
        exit 1
        ;;
    esac
  done
  if ! xcrun --find clang++ >/dev/null 2>&1; then
    echo "Apple's clang is missing. Install the command line tools with: xcode-select --install" >&2
    exit 1
  fi
  if ! command -v brew >/dev/null 2>&1; then
    echo "Homebrew is missing: see https://brew.sh, then run this again" >&2
    exit 1
  fi
  missing=()
  while read -r formula; do
    formula=${formula%%#*}
    formula=${formula// /}
    [ -n "$formula" ] || continue
    brew list --versions "$formula" >/dev/null 2>&1 || missing+=("$formula")
  done <"$here/deps/homebrew.txt"
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "Missing Homebrew packages. Install them with:" >&2
  echo "  brew install ${missing[*]}" >&2
  exit 1
fi

# What the installed packages provide besides themselves: NodeSource's nodejs, for one,
# provides npm and conflicts with Debian's npm package, which apt-get could then not install.
provided=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
  awk -F'|' '$1 ~ /^ii/ && $2 != "" {print $2}' | tr ',' '\n' | sed 's/([^)]*)//; s/:.*//' |
  tr -d ' ' | tr '\n' ' ')"
missing=()
for list in "$@"; do
  while read -r pkg; do
    pkg=${pkg%%#*}
    pkg=${pkg// /}
    [ -n "$pkg" ] || continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' &&
      [[ $provided != *" $pkg "* ]]; then
      missing+=("$pkg")
    fi
  done <"$here/deps/$list.txt"
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
