# Sourced by the project's scripts: installs the Debian packages that the build
# and the tests need, when they are missing.
LX_PACKAGES=(
  cmake g++ make pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev tzdata
  python3 python3-dev python3-pytest
  postgresql-15 postgresql-client-15 openssl
  postgresql-15-postgis-3
  dante-server tinyproxy
  libpq-dev
  gss-ntlmssp python3-gssapi krb5-kdc krb5-admin-server krb5-user
  python3-pip python3-setuptools python3-wheel python3-venv
)

lx_install_deps() {
  local missing=()
  local p
  for p in "${LX_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -q "${missing[@]}" || { $sudo apt-get update -q && $sudo apt-get install -y -q "${missing[@]}"; }
  # Debian starts the packaged daemons; the tests run their own on free ports.
  for svc in danted tinyproxy krb5-kdc krb5-admin-server; do
    $sudo systemctl disable --now "$svc" >/dev/null 2>&1 || $sudo service "$svc" stop >/dev/null 2>&1 || true
  done
}
