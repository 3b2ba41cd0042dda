#!/usr/bin/env bash
# check_docs.sh ROOT: the README's and docs' references hold.
# - Every relative link and image in ROOT/README.md and ROOT/docs/*.md names a file or folder
#   that exists; an anchor (#...) into a .md file names one of its headings, as GitHub makes
#   their anchors: the heading's text lower-cased, all but letters, digits, spaces, '-' and '_'
#   dropped, spaces turned into '-', and "-1", "-2"... added to repeats.
# - Every `make TARGET` in their code (spans and fenced blocks) names a target of
#   ROOT/Makefile.
# Text in code is no link, and prose is no command, so each is read only where it counts.
# - Every row of the tables under docs/reliability.md's "## Limits" names a constant of
#   ROOT/tables/limits.hpp in backticks, and the first figure of the cell after it ("4 MiB",
#   "64 levels", "100 ms", "1 day") is that constant's value. The header's constants are read
#   from their lines, one a line: digits, products and shares of digits and of the constants
#   above, and std::chrono's milliseconds, seconds, minutes and hours of those.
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

# The header's constants: NAME -> value (milliseconds for a time), and whether it is a time.
declare -A limit_value=() limit_is_time=()
read_limits() {  # read_limits HEADER
  local number=0 line name expr word is_time
  while IFS= read -r line; do
    number=$((number + 1))
    [[ $line =~ ^inline\ constexpr\  ]] || continue
    if ! [[ $line =~ ^inline\ constexpr\ [A-Za-z0-9_:]+\ ([A-Z][A-Z0-9_]*)\ =\ (.+)\;$ ]]; then
      fault "$1:$number: not one constant on one line: $line"
      continue
    fi
    name=${BASH_REMATCH[1]}
    expr=${BASH_REMATCH[2]}
    is_time=
    [[ $expr == *std::chrono::* ]] && is_time=1
    expr=$(sed -E 's/std::chrono::milliseconds\(/(1*/g; s/std::chrono::seconds\(/(1000*/g;
                   s/std::chrono::minutes\(/(60000*/g; s/std::chrono::hours\(/(3600000*/g' <<<"$expr")
    while read -r word; do
      if [ -z "${limit_value[$word]+set}" ]; then
        fault "$1:$number: $name: cannot read '$word'"
        continue 2
      fi
      [ -n "${limit_is_time[$word]}" ] && is_time=1
      expr=$(sed -E "s/\b$word\b/(${limit_value[$word]})/g" <<<"$expr")
    done < <(grep -oE '[A-Za-z_][A-Za-z0-9_]*' <<<"$expr" | sort -u)
    if ! [[ $expr =~ ^[0-9\ ()*/+-]+$ ]]; then
      fault "$1:$number: $name: cannot read its value"
      continue
    fi
    limit_value[$name]=$((expr))
    limit_is_time[$name]=$is_time
  done <"$1"
}

# A figure as the constants hold it: "4 MiB" -> 4194304, "100 ms" -> 100, "1 day" -> 86400000,
# "64 levels" -> 64; then " time" for a time. Nothing when the text starts with no figure.
figure() {
  awk -v text="$1" 'BEGIN {
    if (!match(text, /^[0-9]+(\.[0-9]+)?/)) exit
    n = substr(text, 1, RLENGTH); rest = substr(text, RLENGTH + 1); sub(/^ +/, "", rest)
    unit = rest; sub(/[^A-Za-z].*/, "", unit)
    f["B"] = f["byte"] = f["bytes"] = 1; f["KiB"] = 1024; f["MiB"] = 1048576; f["GiB"] = 1073741824
    t["ms"] = 1; t["s"] = 1000; t["min"] = 60000; t["h"] = 3600000; t["day"] = t["days"] = 86400000
    if (unit in t) printf "%.0f time\n", n * t[unit]
    else printf "%.0f\n", n * (unit in f ? f[unit] : 1)
  }'
}

limits_checked=0
limits_page=docs/reliability.md
if [ -f "$limits_page" ] && grep -q '^## Limits' "$limits_page"; then
  if [ ! -f tables/limits.hpp ]; then
    fault "$limits_page: its limits name no header: no file tables/limits.hpp"
  else
    read_limits tables/limits.hpp
    while IFS=$'\t' read -r line row; do
      IFS='|' read -r -a cells <<<"$row"
      name='' shown=''
      for ((i = 1; i + 1 < ${#cells[@]}; i++)); do
        if [[ ${cells[i]} =~ ^\ *\`([A-Z][A-Z0-9_]*)\`\ *$ ]]; then
          name=${BASH_REMATCH[1]}
          shown=$(sed -E 's/^ +//; s/ +$//' <<<"${cells[i + 1]}")
          break
        fi
      done
      if [ -z "$name" ]; then
        fault "$limits_page:$line: a limit that names no constant in backticks"
        continue
      fi
      limits_checked=$((limits_checked + 1))
      if [ -z "${limit_value[$name]+set}" ]; then
        fault "$limits_page:$line: \`$name\`: tables/limits.hpp has no such constant"
        continue
      fi
      value=$(figure "$shown")
      held="${limit_value[$name]}${limit_is_time[$name]:+ ms}"
      if [ "$value" != "${limit_value[$name]}${limit_is_time[$name]:+ time}" ]; then
        fault "$limits_page:$line: \`$name\` is $held in tables/limits.hpp; the table says \"$shown\""
      fi
    done < <(awk '/^## / { in_limits = ($0 ~ /^## Limits[ \t]*$/) }
                  in_limits && /^\|/ && !/^\|[ \t]*Limit[ \t]*\|/ && !/^\|[-:| \t]+$/ {
                    print NR "\t" $0
                  }' "$limits_page")
  fi
fi

echo "checked ${#files[@]} files: $links relative links, $targets_checked make targets," \
  "$limits_checked limits; $faults faults"
[ "$faults" -eq 0 ]
