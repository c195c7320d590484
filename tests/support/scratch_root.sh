#!/bin/sh
# Runs a command as root of a scratch copy of this machine: a mount namespace where /usr/local,
# /srv and /opt are empty folders of the scratch directory and /etc a copy of the real one, so
# that `cmake --install` into the default prefix, ldconfig, groupadd and the units' drop-ins
# act as on a machine of one's own and leave the real one as it was.
#   scratch_root.sh SCRATCH_DIR COMMAND [ARG]...
# Ends with 77 where the kernel gives no mount namespace.
set -eu
scratch=$1
shift
# Root needs a mount namespace alone (and keeps every owner, as groupadd wants); another user
# becomes root of a user namespace of its own.
if [ "$(id -u)" -eq 0 ]; then
    namespaces="--mount"
else
    namespaces="--map-root-user --mount"
fi
# shellcheck disable=SC2086
unshare $namespaces true 2>/dev/null || { echo "no mount namespace here"; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch/usr-local" "$scratch/srv" "$scratch/opt" "$scratch/etc"
# What this user may not read (shadow files) is not needed.
cp -a /etc/. "$scratch/etc/" 2>/dev/null || true
# shellcheck disable=SC2086
exec unshare $namespaces --propagation private sh -c '
    scratch=$1
    shift
    mount --bind "$scratch/usr-local" /usr/local
    mount --bind "$scratch/srv" /srv
    mount --bind "$scratch/opt" /opt
    mount --bind "$scratch/etc" /etc
    exec "$@"' scratch_root "$scratch" "$@"
