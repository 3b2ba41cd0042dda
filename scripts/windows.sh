#!/usr/bin/env bash
echo "make windows: not built yet" >&2
exit 1
