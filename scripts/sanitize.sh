#!/usr/bin/env bash
echo "make sanitize: not built yet" >&2
exit 1
