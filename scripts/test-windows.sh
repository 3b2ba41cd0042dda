#!/usr/bin/env bash
echo "make test-windows: not built yet" >&2
exit 1
