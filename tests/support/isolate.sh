#!/bin/sh
# Runs one test program in a network namespace of its own with only loopback up,
# so test cases that run at the same time never see each other's ports (the
# default port 1534 included) or discovery datagrams. The suite itself already
# runs in a private namespace as its root user, which may create nested ones.
#
# The program also gets a mount namespace of its own (mounts private, so
# nothing propagates back) in which /etc is an overlay whose changes live in
# a tmpfs: what the tests write under /etc/vyr (SSL keys and certificates)
# exists only there and goes with the namespace. The tmpfs is detached from
# the file tree once the overlay holds it, so nothing is left in /tmp.
# VYR_ETC_OVERLAY=1 tells the tests that /etc may be written.
exec unshare --net --mount --propagation private -- sh -c '
  ip link set lo up || exit 1
  t=$(mktemp -d /tmp/vyr-etc-XXXXXX) || exit 1
  if mount -t tmpfs -o mode=0700 tmpfs "$t" && mkdir "$t/upper" "$t/work" &&
     mount -t overlay overlay -o "lowerdir=/etc,upperdir=$t/upper,workdir=$t/work" /etc; then
    umount -l "$t"
    export VYR_ETC_OVERLAY=1
  else
    umount -l "$t" 2>/dev/null
  fi
  rmdir "$t"
  exec "$@"
' isolate "$@"
