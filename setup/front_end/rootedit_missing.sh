#!/bin/sh
# Stands in for rootedit (resource 102) in builds that do not have it yet:
# every use fails, so no root-file entry is reported as made.
echo "rootedit is not part of this build" >&2
exit 1
