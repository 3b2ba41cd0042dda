#!/usr/bin/env bash
# check_docs.sh ROOT: the README's and docs' references hold.
# - Every relative link and image in ROOT/README.md and ROOT/docs/*.md names a file or folder
#   that exists; an anchor (#...) into a .md file names one of its headings, as GitHub makes
#   their anchors: the heading's text lower-cased, all but letters, digits, spaces, '-' and '_'
#   dropped, spaces turned into '-', and "-1", "-2"... added to repeats.
# - Every `make TARGET` in their code (spans and fenced blocks) names a target of
#   ROOT/Makefile.
# Text in code is no link, and prose is no command, so each is read only where it counts.
# Prints one line per fault ("FILE:LINE: ...") and exits 1 if there is any.
set -euo pipefail
root=${1:?usage: check_docs.sh ROOT}
cd "$root"
export LC_ALL=C.UTF-8  # sed's lower case and [:alnum:] for the letters of any language

# One record per line, tab-separated: "H LINE TEXT" a heading, "L LINE TARGET" a link or
# image, "M LINE TARGET" the first word after `make` in code.
extract() {
  awk '
    function flush_span() { span_open = 0; span_text = "" }
    function code(text, rest, word) {
      rest = " " text
      while (match(rest, /[^A-Za-z0-9_.\/-]make[ \t]+[a-z][a-z0-9_-]*/)) {
        word = substr(rest, RSTART, RLENGTH)
        rest = substr(rest, RSTART + RLENGTH)
        if (substr(rest, 1, 1) == "=") continue  # make VAR=value
        sub(/^.make[ \t]+/, "", word)
        print "M\t" NR "\t" word
      }
    }
    function prose(text, rest, inner, t) {
      rest = text
      while (match(rest, /\]\([^)]*\)/)) {
        inner = substr(rest, RSTART + 2, RLENGTH - 3)
        rest = substr(rest, RSTART + RLENGTH)
        sub(/^[ \t]+/, "", inner)
        if (substr(inner, 1, 1) == "<") { t = substr(inner, 2); sub(/>.*/, "", t) }
        else { t = inner; sub(/[ \t].*/, "", t) }
        print "L\t" NR "\t" t
      }
      rest = text
      while (match(rest, /(src|href)="[^"]*"/)) {
        t = substr(rest, RSTART, RLENGTH)
        rest = substr(rest, RSTART + RLENGTH)
        sub(/^[a-z]*="/, "", t); sub(/"$/, "", t)
        print "L\t" NR "\t" t
      }
      if (match(text, /^ ? ? ?\[[^]]+\]:[ \t]*[^ \t]+/)) {
        t = substr(text, RSTART, RLENGTH); sub(/^[^]]*\]:[ \t]*/, "", t); sub(/^</, "", t); sub(/>$/, "", t)
        print "L\t" NR "\t" t
      }
    }
    # Splits a line into its prose and the code spans in it; a span may go on over lines of
    # its paragraph, and is read whole once it closes.
    function split_line(line, rest, start, run, text) {
      rest = line; text = ""
      while (match(rest, /`+/)) {
        start = RSTART; run = RLENGTH  # code() matches too
        if (!span_open) {
          text = text substr(rest, 1, start - 1)
          span_open = 1; span_run = run; span_text = ""
        } else if (run == span_run) {
          code(span_text substr(rest, 1, start - 1))
          flush_span()
        } else {
          span_text = span_text substr(rest, 1, start + run - 1)
        }
        rest = substr(rest, start + run)
      }
      if (span_open) span_text = span_text rest " "
      else text = text rest
      prose(text)
    }
    {
      line = $0
      if (fence != "") {
        if (match(line, /^ ? ? ?(```+|~~~+)[ \t]*$/)) {
          mark = line; sub(/^ */, "", mark); sub(/[ \t]*$/, "", mark)
          if (substr(mark, 1, 1) == substr(fence, 1, 1) && length(mark) >= length(fence)) { fence = ""; next }
        }
        sub(/(^|[ \t])#.*/, "", line)  # a shell comment is prose
        code(line)
        next
      }
      if (match(line, /^ ? ? ?(```+|~~~+)/)) {
        fence = substr(line, RSTART, RLENGTH); sub(/^ */, "", fence)
        flush_span()
        next
      }
      if (line ~ /^[ \t]*$/) { flush_span(); next }
      # An ATX heading: up to three spaces, one to six #, then a blank or the end; a closing
      # run of # is no part of its text.
      if (match(line, /^ ? ? ?#+/)) {
        hashes = substr(line, RSTART, RLENGTH); gsub(/ /, "", hashes)
        after = substr(line, RSTART + RLENGTH, 1)
        if (length(hashes) <= 6 && (after == "" || after == " " || after == "\t")) {
          flush_span()
          text = " " substr(line, RSTART + RLENGTH)
          sub(/[ \t]+#+[ \t]*$/, "", text); sub(/^[ \t]+/, "", text); sub(/[ \t]+$/, "", text)
          print "H\t" NR "\t" text
        }
      }
      split_line(line)
    }
  ' "$1"
}

# The anchors of a .md file's headings, one per line, in order.
anchors() {
  extract "$1" | awk -F'\t' '$1 == "H" { print $3 }' |
    sed -E 's/!?\[([^]]*)\]\([^)]*\)/\1/g; s/<[^>]*>//g; s/.*/\L&/; s/[^[:alnum:] _-]//g; s/ /-/g' |
    awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

makefile_targets() {
  awk '/^[A-Za-z0-9_][A-Za-z0-9_. -]*:([^=]|$)/ {
         sub(/:.*/, ""); n = split($0, names, /[ \t]+/)
         for (i = 1; i <= n; i++) if (names[i] != "") print names[i]
       }' Makefile
}

faults=0
links=0
targets_checked=0
fault() {
  echo "$1"
  faults=$((faults + 1))
}
declare -A anchor_cache=()
has_anchor() {  # has_anchor FILE ANCHOR
  [ -n "${anchor_cache[$1]+set}" ] || anchor_cache[$1]=$(anchors "$1")
  grep -qxF -- "$2" <<<"${anchor_cache[$1]}"
}

targets=$(makefile_targets)
files=(README.md docs/*.md)
for md in "${files[@]}"; do
  [ -f "$md" ] || continue
  dir=$(dirname "$md")
  while IFS=$'\t' read -r kind line value; do
    case $kind in
      L)
        # Absolute URLs (https:, mailto:) and protocol-relative ones are not ours to check.
        if [[ -z $value || $value =~ ^[A-Za-z][A-Za-z0-9+.-]*: || $value == //* ]]; then continue; fi
        links=$((links + 1))
        path=${value%%#*}
        anchor=
        [[ $value == *'#'* ]] && anchor=${value#*#}
        path=${path//%20/ }
        if [ -z "$path" ]; then
          file=$md
        elif [[ $path == /* ]]; then
          file=.$path  # from the repository's top, as GitHub reads it
        else
          file=$dir/$path
        fi
        file=$(realpath -m --relative-to=. -- "$file")
        if [ ! -e "$file" ]; then
          fault "$md:$line: broken link $value: no file $file"
        elif [ -n "$anchor" ] && [[ $file == *.md ]] && ! has_anchor "$file" "$anchor"; then
          fault "$md:$line: broken link $value: no heading in $file has the anchor #$anchor"
        fi
        ;;
      M)
        targets_checked=$((targets_checked + 1))
        grep -qxF -- "$value" <<<"$targets" ||
          fault "$md:$line: make $value: the Makefile has no target '$value'"
        ;;
    esac
  done < <(extract "$md")
done
echo "checked ${#files[@]} files: $links relative links, $targets_checked make targets; $faults faults"
[ "$faults" -eq 0 ]
