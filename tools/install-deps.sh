#!/bin/sh
# Installs from Debian what Tarnik needs: R with its headers, TMB (with CppAD),
# RcppEigen, and the packages the tests compare against.  Quiet when all is there.
set -e
pkgs="r-base-core r-base-dev r-cran-tmb r-cran-rcppeigen r-cran-matrix r-cran-testthat r-cran-numderiv r-cran-evd r-cran-mvtnorm"
[ -n "$TARNIK_EXTRA_PKGS" ] && pkgs="$pkgs $TARNIK_EXTRA_PKGS"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "Tarnik needs these Debian packages:$missing" >&2
  echo "Install them as root: apt-get install$missing" >&2
  exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
