#!/usr/bin/env bash
# Where scripts/windows/build-deps.sh fetches its source packages from: the
# first enabled Debian bookworm entry of apt's sources, through apt's own
# proxy settings, unless DEBIAN_MIRROR says otherwise. Sample sources and
# configuration stand in for the machine's (APT_CONFIG), so nothing of the
# machine's apt is read or changed.
#
#   build_deps_sources_test.sh PATH/TO/build-deps.sh
set -uo pipefail
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# Runs the script's --print-sources against sources.list and sources.list.d
# under $dir/$1, with the configuration lines given after it in apt.conf.d.
sources_of() {  # case, configuration lines...
  local case=$dir/$1; shift
  mkdir -p "$case/sources.list.d" "$case/apt.conf.d"
  cat >"$case/apt.conf" <<EOF
Dir::Etc::main "/dev/null";
Dir::Etc::parts "$case/apt.conf.d";
Dir::Etc::sourcelist "$case/sources.list";
Dir::Etc::sourceparts "$case/sources.list.d";
EOF
  printf '%s\n' "$@" >"$case/apt.conf.d/80test"
  APT_CONFIG=$case/apt.conf SENDEFANG_WIN_CACHE=$dir/cache "$script" --print-sources 2>"$case/stderr"
}
expect() {  # name, expected output, actual output
  if [[ $2 == "$3" ]]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    diff <(echo "$2") <(echo "$3") | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# deb822 files in the order apt reads them: a disabled entry, a foreign one
# for bookworm without main, security and updates suites, then the mirror.
mkdir -p "$dir/deb822/sources.list.d"
cat >"$dir/deb822/sources.list" <<'EOF'
# deb http://commented.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
EOF
cat >"$dir/deb822/sources.list.d/10-docker.sources" <<'EOF'
Types: deb
URIs: https://download.docker.example/linux/debian
Suites: bookworm
Components: stable
EOF
cat >"$dir/deb822/sources.list.d/20-debian.sources" <<'EOF'
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

# the machine's mirror
Types: deb
URIs: http://mirror.example/debian http://second.example/debian
Suites: bookworm-updates bookworm
Components: contrib main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://later.example/debian
Suites: bookworm
Components: main
EOF
echo 'deb http://ignored.example/debian bookworm main' >"$dir/deb822/sources.list.d/30-not-a-list.disabled"
expect "deb822: the first enabled bookworm entry with main, its first URI and key" \
"Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "$(sources_of deb822)"

# One-line entries: options in brackets, the key among them, a comment behind.
mkdir -p "$dir/oneline"
cat >"$dir/oneline/sources.list" <<'EOF'
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb-src http://sources.example/debian bookworm-updates main
deb [ arch=amd64 signed-by=/etc/apt/keyrings/mirror.gpg ] http://one.example/debian/ bookworm main contrib # the mirror
deb http://two.example/debian bookworm main
EOF
expect "one-line: options and a trailing comment" \
"Types: deb-src
URIs: http://one.example/debian/
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/mirror.gpg" "$(sources_of oneline)"

# An entry without Signed-By keeps apt's trusted keys; an inline key block
# goes along as it stands.
mkdir -p "$dir/inline/sources.list.d"
cat >"$dir/inline/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: mirror+file:///etc/apt/mirrors/debian.list
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZ0000000000000000000000000000000000000000000
 -----END PGP PUBLIC KEY BLOCK-----
EOF
expect "deb822: an inline key block" \
"Types: deb-src
URIs: mirror+file:///etc/apt/mirrors/debian.list
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZ0000000000000000000000000000000000000000000
 -----END PGP PUBLIC KEY BLOCK-----" "$(sources_of inline)"
mkdir -p "$dir/unsigned"
echo 'deb http://plain.example/debian bookworm main' >"$dir/unsigned/sources.list"
expect "one-line: no key" \
"Types: deb-src
URIs: http://plain.example/debian
Suites: bookworm
Components: main" "$(sources_of unsigned)"

# apt's proxy settings (apt.conf.d) are those the private apt runs with.
mkdir -p "$dir/proxy"
cp "$dir/unsigned/sources.list" "$dir/proxy/"
expect "apt's proxy settings pass through" \
"Types: deb-src
URIs: http://plain.example/debian
Suites: bookworm
Components: main
Acquire::http::Proxy \"http://proxy.example:3128/\";
Acquire::https::Proxy \"http://proxy.example:3128/\";" \
"$(sources_of proxy 'Acquire::http::Proxy "http://proxy.example:3128/";' \
                    'Acquire::https::Proxy "http://proxy.example:3128/";')"

# DEBIAN_MIRROR wins over apt's sources.
expect "DEBIAN_MIRROR replaces apt's entry" \
"Types: deb-src
URIs: http://override.example/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "$(DEBIAN_MIRROR=http://override.example/debian sources_of deb822)"

# Without a usable entry the script stops and says why.
mkdir -p "$dir/none/sources.list.d"
cat >"$dir/none/sources.list" <<'EOF'
deb http://deb.example/debian bookworm-security main
deb http://deb.example/debian trixie main
deb http://deb.example/debian bookworm contrib
EOF
if sources_of none >/dev/null; then
  echo "FAILED: no bookworm entry with main, yet the script went on"
  failures=$((failures + 1))
elif grep -q "DEBIAN_MIRROR" "$dir/none/stderr"; then
  echo "ok: no usable entry stops with a reason"
else
  echo "FAILED: no usable entry, but the reason is missing: $(cat "$dir/none/stderr")"
  failures=$((failures + 1))
fi

((failures == 0)) || { echo "$failures case(s) failed"; exit 1; }
