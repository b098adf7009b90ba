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
# packages is not present, saying so under LABEL.
install_missing() {
  local label=$1
  shift
  local missing=()
  for p in "$@"; do
    present "$p" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "$label: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y "${missing[@]}"
  fi
}
