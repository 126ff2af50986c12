# shellcheck shell=bash
# What building the Debian package and making a Debian 12 root share:
# sourced by scripts/package-check.sh and the desktop lab
# (testing/lab/), never run on its own. Every function runs as root.

# pkg_need PACKAGE...: installs those of the Debian packages that are missing.
pkg_need() {
  local need=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
}

# What building the package needs besides the project's build set.
pkg_build_tools=(dpkg-dev debhelper fakeroot)

# pkg_mirror: the Debian mirror apt itself uses for bookworm (the first URI
# of /etc/apt/sources.list or sources.list.d/ naming that suite, one-line or
# deb822 form); DEBIAN_MIRROR overrides it, http://deb.debian.org/debian
# when none is found.
pkg_mirror() {
  if [ -n "${DEBIAN_MIRROR:-}" ]; then
    echo "$DEBIAN_MIRROR"
    return
  fi
  local f found=""
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    case "$f" in
      *.sources)
        # deb822 stanzas, separated by empty lines.
        found=$(awk 'BEGIN { RS = ""; FS = "\n" }
          { uri = ""; suite = 0; deb = 0
            for (i = 1; i <= NF; i++) {
              if ($i ~ /^URIs:/) { split(substr($i, 6), u, " "); uri = u[1] }
              if ($i ~ /^Suites:/ && $i ~ /[ \t]bookworm([ \t]|$)/) suite = 1
              if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
            }
            if (uri != "" && suite && deb) { print uri; exit } }' "$f")
        ;;
      *)
        found=$(awk '$1 == "deb" {
            i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
            if ($(i + 1) == "bookworm") { print $i; exit } }' "$f")
        ;;
    esac
    [ -n "$found" ] && break
  done
  echo "${found:-http://deb.debian.org/debian}"
}

# pkg_build_deb SOURCE WORK: builds the package from the checkout SOURCE in
# WORK/src (a copy without build trees, .git or benchmark results) and sets
# PKG_DEB to the .deb's path. Through ccache when it is installed, with the
# copy as its base directory, so a rebuild in the same WORK hits; PKG_JOBS
# compile jobs (default: every processor). The build's
# output goes to WORK/build.log; its tail is printed on failure (status 1).
pkg_build_deb() {
  local src=$1 work=$2 version arch
  rm -rf "$work/src"
  mkdir -p "$work/src"
  (cd "$src" && tar --exclude='./build*' --exclude=./.git --exclude=./bench/results -cf - .) |
    tar -xf - -C "$work/src"
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(env CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
              CCACHE_BASEDIR="$work/src" CCACHE_NOHASHDIR=1)
  fi
  (cd "$work/src" && "${launcher[@]}" dpkg-buildpackage -b -us -uc "-J${PKG_JOBS:-$(nproc)}" >"$work/build.log" 2>&1) ||
    { tail -40 "$work/build.log"; return 1; }
  version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
  arch=$(dpkg --print-architecture)
  PKG_DEB=$work/vantelmoor_${version}_${arch}.deb
  PKG_VERSION=$version
  [ -f "$PKG_DEB" ]
}

# pkg_debootstrap ROOT [PACKAGE,...]: a minimal Debian 12 root from
# pkg_mirror, with those packages included; the log goes to ROOT.log, its
# tail is printed on failure (status 1).
pkg_debootstrap() {
  local root=$1 include=${2:-}
  local args=(--variant=minbase)
  [ -z "$include" ] || args+=("--include=$include")
  debootstrap "${args[@]}" bookworm "$root" "$(pkg_mirror)" >"$root.log" 2>&1 ||
    { tail -20 "$root.log"; return 1; }
}
