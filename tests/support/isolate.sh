#!/bin/sh
# Runs one test program in a network namespace of its own with only loopback up,
# so test cases that run at the same time never see each other's ports (the
# default port 1534 included) or discovery datagrams. The suite itself already
# runs in a private namespace as its root user, which may create nested ones.
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' isolate "$@"
