# Sourced by the set-up scripts: installs the Debian packages they need.

# A package counts as present when dpkg has it installed. Node and npm may
# come from another distribution of Node, whose nodejs package bundles npm and
# conflicts with Debian's; then the commands themselves are what counts.
present() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = "installed" ] && return 0
  case "$1" in
    nodejs) command -v node >/dev/null ;;
    npm) command -v npm >/dev/null ;;
    *) return 1 ;;
  esac
}

# install_missing LABEL PACKAGE...: installs with apt whichever of the
# packages is not present, saying so under LABEL. Only the installation runs
# as root: through sudo when the caller is a normal user, who keeps building
# and running as themself.
install_missing() {
  local label=$1
  shift
  local missing=()
  for p in "$@"; do
    present "$p" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "$label: installing ${missing[*]}"
    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
      if ! command -v sudo >/dev/null; then
        echo "$label: installing needs root: run as root once, or install sudo" >&2
        return 1
      fi
      as_root=(sudo)
    fi
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi
}
