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
grep -qx 'checked 2 files: 7 relative links, 4 make targets; 0 faults' <<<"$out" ||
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

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
