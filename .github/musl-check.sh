#!/bin/sh
# A musllinux wheel installed into an Alpine container's CPython and checked by tests/wheel_check.py:
#     sh .github/musl-check.sh 3.13|3.13t WHEEL
# The image's own CPython for 3.13; for 3.13t, which no Alpine image carries, one built --disable-gil from
# the same source release, checked against the image's own SHA-256 of it.
set -eu
flavour=$1
wheel=$2
python=python3.13
if [ "$flavour" = 3.13t ]; then
    prefix=/opt/python3.13t
    (
        apk add --no-cache build-base linux-headers libffi-dev openssl-dev zlib-dev
        cd /tmp
        tarball="Python-$PYTHON_VERSION.tar.xz"
        wget -q "https://www.python.org/ftp/python/$PYTHON_VERSION/$tarball"
        echo "$PYTHON_SHA256  $tarball" | sha256sum -c -
        tar -xJf "$tarball"
        cd "Python-$PYTHON_VERSION"
        for step in "./configure --disable-gil --prefix=$prefix" "make -j$(nproc)" "make install"; do
            # Quiet while it works; the end of its output when it fails.
            $step > step.log 2>&1 || { tail -n 60 step.log; exit 1; }
        done
    )
    python=$prefix/bin/python3.13t
fi
"$python" -m pip install --no-index --no-deps "$wheel"
"$python" tests/wheel_check.py
