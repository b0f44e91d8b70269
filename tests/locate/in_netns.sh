#!/bin/sh
# Runs a test program in private user and network namespaces with the
# loopback interface up, so that it may use fixed ports. Exit 77: skipped.
if [ "$ZV_IN_NETNS" != 1 ]; then
  if ! unshare --user --map-root-user --net true 2>/dev/null; then
    echo "SKIP: user and network namespaces are not available here"
    exit 77
  fi
  ZV_IN_NETNS=1 exec unshare --user --map-root-user --net "$0" "$@"
fi
ip link set lo up || exit 1
exec "$@"
