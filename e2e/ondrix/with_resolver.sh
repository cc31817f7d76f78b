#!/usr/bin/env bash
# with_resolver.sh FILE COMMAND...: runs the command in a mount namespace of its own in which FILE
# is /etc/resolv.conf, so that the daemon and the applications of one network namespace can ask
# different DNS servers. Everything is exec'd in place: the command keeps this script's PID.
set -euo pipefail
file=$1
shift
exec unshare -m --propagation private bash -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' _ "$file" "$@"
