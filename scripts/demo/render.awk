# Prints a stretch of make demo's transcript for people. Input: the lines of tp-sim ("@tp "),
# quellbox-sim ("@qb ") and the plugin's log (the rest), in the order they were written.
# Each line gets the time since the tour began and the name of the program that printed it.
# The tour's own bookkeeping ("wait", "echo", "show" and "sleep" commands, sync markers) is
# left out; runs of state updates are joined into one line; tp-sim's answers to "show states"
# and "show settings" become a table, whose values are marked * where they differ from
# `previous` (name=value;... of the last table).
#
# Times: the simulators print seconds since their own start (--timestamps); tp_start and
# qb_start say when they started, in seconds since the tour began. The plugin prints the local
# time of day; tour_start_tod is the tour's beginning as local seconds since midnight. The
# clocks agree to a millisecond or so, and lines are in their true order, so a time is never
# shown smaller than the one above it (last_time carries that over from the previous stretch).
# What the next stretch needs goes to `carry_file`: the table, then the last time.
# Plain POSIX awk: Debian's default awk is mawk.

function say(who, text) {
  if (when == "") stamp = "      "
  else {
    if (when < last_time) when = last_time
    last_time = when
    stamp = sprintf("%6.2f", when)
  }
  printf "   %s  %-12s  %s\n", stamp, who, text
}

# A run of "<- state quellbox.state.X = "V" [(unchanged)]" lines from tp-sim, shown as one.
function flush_run(   i, changed, same, text, now) {
  if (run == 0) return
  now = when
  when = run_when
  if (run == 1) {
    say("tp-sim", run_line[1])
    run = 0
    when = now
    return
  }
  changed = ""
  same = ""
  for (i = 1; i <= run; i++) {
    if (run_same[i]) same = same (same == "" ? "" : ", ") run_name[i]
    else changed = changed (changed == "" ? "" : " ") run_name[i] "=" run_value[i]
  }
  if (changed == "") text = "<- states " same ": all unchanged"
  else if (same == "") text = "<- states " changed
  else text = "<- states " changed "; unchanged: " same
  say("tp-sim", text)
  run = 0
  when = now
}

function add_to_run(text,   rest, eq, name, i) {
  # text: <- state quellbox.state.mute = "active" (unchanged)
  rest = substr(text, length("<- state ") + 1)
  eq = index(rest, " = ")
  name = substr(rest, 1, eq - 1)
  sub(/^quellbox\.state\./, "", name)
  for (i = 1; i <= run; i++)
    if (run_name[i] == name) flush_run()
  if (run == 0) run_when = when
  run++
  run_line[run] = text
  run_name[run] = name
  run_value[run] = substr(rest, eq + 3)
  run_same[run] = sub(/ \(unchanged\)$/, "", run_value[run])
}

# "  quellbox.state.mute = "active" (default)" or "  "Connection status" = "Connected" (read-only)"
function add_to_table(text,   eq, name, value) {
  eq = index(text, " = ")
  name = substr(text, 3, eq - 3)
  value = substr(text, eq + 3)
  sub(/ \((default|read-only)\)$/, "", value)
  gsub(/"/, "", name)
  gsub(/"/, "", value)
  sub(/^quellbox\.state\./, "", name)
  if (name == "Reconnection interval in seconds") return
  columns++
  column_name[columns] = name
  column_value[columns] = value
}

function print_table(   i, width, value, heads, values, saved, sep) {
  if (columns == 0) {
    print previous > carry_file
    return
  }
  heads = ""
  values = ""
  saved = ""
  for (i = 1; i <= columns; i++) {
    value = column_value[i]
    if (previous != "" && index(";" previous ";", ";" column_name[i] "=" value ";") == 0)
      value = value "*"
    width = length(column_name[i])
    if (length(value) > width) width = length(value)
    sep = i == 1 ? "" : (i == 7 ? " | " : "  ")
    heads = heads sep sprintf("%-" width "s", column_name[i])
    values = values sep sprintf("%-" width "s", value)
    saved = saved (i == 1 ? "" : ";") column_name[i] "=" column_value[i]
  }
  print ""
  sub(/ +$/, "", heads)
  sub(/ +$/, "", values)
  print "   " heads
  print "   " values
  print saved > carry_file
  columns = 0
}

# The plugin's log: "2026-01-02 10:11:12.345 info    tp.plugin.quellbox.touchportal: Text"
function plugin_line(text,   level, logger, parts, clock) {
  when = ""
  if (text !~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9.]+ /) {
    say("plugin", text)
    return
  }
  split(text, parts, " ")
  split(parts[2], clock, ":")
  when = clock[1] * 3600 + clock[2] * 60 + clock[3] - tour_start_tod
  if (when < -43200) when += 86400  # past midnight
  if (when < -1 || when > 3600) when = ""  # a clock that does not agree; no time then
  level = parts[3]
  logger = parts[4]
  sub(/^[^ ]+ [^ ]+ +[^ ]+ +[^ ]+ /, "", text)
  if (logger == "tp.plugin.quellbox.touchportal:") say("plugin", sprintf("%-6s%s", level, text))
  else say("plugin", sprintf("%-6s%s %s", level, logger, text))
}

BEGIN { run = 0; columns = 0; last_time += 0 }

{
  when = ""
  if (substr($0, 1, 4) == "@tp ") { who = "tp-sim"; text = substr($0, 5); start = tp_start }
  else if (substr($0, 1, 4) == "@qb ") { who = "quellbox-sim"; text = substr($0, 5); start = qb_start }
  else { flush_run(); plugin_line($0); next }
  # "[    1.234] text"
  if (substr(text, 1, 1) == "[" && (close_at = index(text, "] ")) > 0) {
    when = substr(text, 2, close_at - 2) + start
    text = substr(text, close_at + 2)
  }

  if (text ~ /^@sync [0-9]+$/ || text ~ /^\$ (wait|echo|show|sleep|timeout|quit)( |$)/) next
  if (who == "tp-sim" && text ~ /^  /) { flush_run(); add_to_table(text); next }
  if (who == "tp-sim" && text ~ /^<- state /) { add_to_run(text); next }
  flush_run()
  sub(/^(tp-sim|quellbox-sim): /, "", text)
  say(who, text)
}

END {
  flush_run()
  print_table()
  print last_time > carry_file
}
