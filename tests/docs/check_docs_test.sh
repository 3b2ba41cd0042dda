#!/usr/bin/env bash
# check_docs_test.sh CHECKER: the checker on a small tree of its own, first as written, where
# it must pass (links in code, prose that says "make", repeated headings, links out), then
# with one fault added at a time, each of which it must report.
set -euo pipefail
checker=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0
failures=0
ok() { echo "ok: $1"; passes=$((passes + 1)); }
failed() { echo "FAILED: $1"; failures=$((failures + 1)); }

make_tree() {  # make_tree DIR: the tree every case starts from
  mkdir -p "$1/docs"
  printf 'all: build\n\nBUILD := build\n.PHONY: all build test\nbuild:\n\t@true\ntest: build\n\t@true\n' >"$1/Makefile"
  printf 'png\n' >"$1/docs/icon.png"
  cat >"$1/README.md" <<'EOF'
# The product

Run `make build`, then `make
test` (a span over two lines). To make it work, see [the guide](docs/guide.md), its
[second part](docs/guide.md#part-two-the-rest) and [notes](#notes-1), a link whose text goes
on over
two lines [the
guide](docs/guide.md "with a title"), [out](https://example.com/nowhere.md) and
![the icon](docs/icon.png).

Code is not read for links: `[no](gone.md)`, ``a `[no](gone.md)` b``.

```sh
make build   # comments are prose: make nothing here
cmake --build build
[no](gone.md)
```

## Notes

## Notes

[ref]: docs/guide.md
EOF
  mkdir -p "$1/tables"
  cat >"$1/tables/limits.hpp" <<'EOF'
// Comments and other lines are not read.
#pragma once
namespace limits {
inline constexpr std::size_t MAX_LINE = 4 * 1024 * 1024;
inline constexpr int DEPTH = 64;
inline constexpr auto BUDGET = std::chrono::milliseconds(500);
inline constexpr auto SHARE = BUDGET / 5;
inline constexpr auto LONGEST = std::chrono::seconds(24 * 60 * 60);
}  // namespace limits
EOF
  cat >"$1/docs/reliability.md" <<'EOF'
# Reliability

## Limits

| Limit | Constant | Size | Past it |
|---|---|---|---|
| A line | `MAX_LINE` | 4 MiB (and more words) | the end |
| Nesting | `DEPTH` | 64 levels | passed over |

| Limit | Constant | Time | Past it |
|---|---|---|---|
| The ending | `BUDGET` | 0.5 s | killed |
| A phase | `SHARE` | 100 ms | cut |
| The interval | `LONGEST` | 1 day | clamped |

## Other tables are not read

| Limit | Size |
|---|---|
| anything | 3 MiB |
EOF
  cat >"$1/docs/guide.md" <<'EOF'
# Guide

Back to [the README](../README.md#the-product).

## Part two: the rest ##

~~~
# not a heading
make test
~~~
EOF
}

# run_case NAME EXPECTED-LINE: a fresh tree, changed by the commands on standard input; the
# checker must fail on it and print EXPECTED-LINE.
run_case() {
  local name=$1 expected=$2 dir out
  dir=$(mktemp -d -p "$work")
  make_tree "$dir"
  (cd "$dir" && bash)
  if out=$(bash "$checker" "$dir" 2>&1); then
    failed "$name: passed; expected \"$expected\""
    echo "$out"
  elif grep -qxF -- "$expected" <<<"$out"; then
    ok "$name"
  else
    failed "$name: expected the line \"$expected\" in"
    echo "$out"
  fi
}

clean=$work/clean
make_tree "$clean"
if out=$(bash "$checker" "$clean" 2>&1); then ok "the clean tree passes"; else failed "the clean tree"; echo "$out"; fi
grep -qx 'checked 3 files: 7 relative links, 4 make targets, 5 limits; 0 faults' <<<"$out" ||
  failed "the clean tree's count: $(tail -n 1 <<<"$out")"

run_case "a link to a missing file" \
  'README.md:24: broken link docs/gone.md: no file docs/gone.md' <<<'echo "[x](docs/gone.md)" >>README.md'
run_case "a missing image" \
  'README.md:24: broken link docs/gone.png: no file docs/gone.png' <<<'echo "![x](docs/gone.png)" >>README.md'
run_case "a link resolved from the file's own folder" \
  'docs/guide.md:11: broken link README.md: no file docs/README.md' <<<'echo "[x](README.md)" >>docs/guide.md'
run_case "an anchor missing in the same file" \
  'README.md:24: broken link #notes-2: no heading in README.md has the anchor #notes-2' \
  <<<'echo "[x](#notes-2)" >>README.md'
run_case "an anchor missing in another file" \
  'README.md:24: broken link docs/guide.md#part-two: no heading in docs/guide.md has the anchor #part-two' \
  <<<'echo "[x](docs/guide.md#part-two)" >>README.md'
run_case "an anchor of a heading in a code block" \
  'README.md:24: broken link docs/guide.md#not-a-heading: no heading in docs/guide.md has the anchor #not-a-heading' \
  <<<'echo "[x](docs/guide.md#not-a-heading)" >>README.md'
run_case "a renamed heading" \
  'docs/guide.md:3: broken link ../README.md#the-product: no heading in README.md has the anchor #the-product' \
  <<<'sed -i "s/^# The product/# The plugin/" README.md'
run_case "a missing reference definition's file" \
  'README.md:24: broken link docs/old.md: no file docs/old.md' <<<'echo "[old]: docs/old.md" >>README.md'
# shellcheck disable=SC2016 # the backticks are Markdown's
run_case "a make target missing, in a code span" \
  "README.md:24: make pakage: the Makefile has no target 'pakage'" <<<'echo "Run \`make pakage\`." >>README.md'
run_case "a make target missing, in a fenced block" \
  "README.md:14: make bild: the Makefile has no target 'bild'" <<<'sed -i "s/^make build   #/make bild   #/" README.md'
run_case "a make target missing, in a span over two lines" \
  "README.md:4: make test: the Makefile has no target 'test'" <<<'sed -i "s/^test: build$/tests: build/; s/^\.PHONY: all build test$/.PHONY: all build tests/" Makefile'
# shellcheck disable=SC2016 # the backticks are Markdown's
run_case "a size that differs from its constant" \
  'docs/reliability.md:7: `MAX_LINE` is 4194304 in tables/limits.hpp; the table says "2 MiB (and more words)"' \
  <<<'sed -i "s/| 4 MiB (and/| 2 MiB (and/" docs/reliability.md'
# shellcheck disable=SC2016
run_case "a time that differs from its constant" \
  'docs/reliability.md:13: `SHARE` is 100 ms in tables/limits.hpp; the table says "100 s"' \
  <<<'sed -i "s/| 100 ms |/| 100 s |/" docs/reliability.md'
# shellcheck disable=SC2016
run_case "a size given for a time" \
  'docs/reliability.md:14: `LONGEST` is 86400000 ms in tables/limits.hpp; the table says "86400000"' \
  <<<'sed -i "s/| 1 day |/| 86400000 |/" docs/reliability.md'
# shellcheck disable=SC2016
run_case "a constant changed in the header" \
  'docs/reliability.md:12: `BUDGET` is 400 ms in tables/limits.hpp; the table says "0.5 s"' \
  <<<'sed -i "s/milliseconds(500)/milliseconds(400)/" tables/limits.hpp'
# shellcheck disable=SC2016
run_case "a constant the header does not have" \
  'docs/reliability.md:8: `DEEP`: tables/limits.hpp has no such constant' \
  <<<'sed -i "s/DEPTH\`/DEEP\`/" docs/reliability.md'
run_case "a limit that names no constant" \
  'docs/reliability.md:9: a limit that names no constant in backticks' \
  <<<'sed -i "8a | Another | 3 MiB | the end |" docs/reliability.md'
run_case "a constant over two lines" \
  'tables/limits.hpp:5: not one constant on one line: inline constexpr int DEPTH =' \
  <<<'sed -i "s/^inline constexpr int DEPTH = 64;/inline constexpr int DEPTH =\n    64;/" tables/limits.hpp'
run_case "a value the checker cannot read" \
  'tables/limits.hpp:5: DEPTH: cannot read its value' \
  <<<'sed -i "s/DEPTH = 64;/DEPTH = 64.5;/" tables/limits.hpp'
run_case "a name the checker does not know" \
  "tables/limits.hpp:7: SHARE: cannot read 'BUDGT'" \
  <<<'sed -i "s/BUDGET \/ 5/BUDGT \/ 5/" tables/limits.hpp'
run_case "no header for the limits" \
  'docs/reliability.md: its limits name no header: no file tables/limits.hpp' \
  <<<'rm tables/limits.hpp'

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
