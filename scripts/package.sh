#!/usr/bin/env bash
echo "make package: not built yet" >&2
exit 1
