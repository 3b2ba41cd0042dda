# shellcheck shell=bash
# The steps of make demo, sourced by scripts/demo.sh, which defines the helpers:
#   step TITLE LINE...   the heading and a few lines saying what the step shows
#   tp / qb COMMAND      a command line for tp-sim / quellbox-sim (see their "help")
#   sync tp|qb           holds the tour until that simulator has run its commands so far
#   end_step             lets both finish the step, prints its transcript and the states
# Each simulator runs its commands in order; "wait ..." holds it until the plugin has got
# there, so a step's commands can be sent all at once. A failed wait ends the tour.

step "Touch Portal starts the plugin" \
  "QuellBox is not running yet. The plugin connects to Touch Portal on 127.0.0.1:12136 and" \
  "pairs: it sends pair, Touch Portal answers with info, which carries the settings (the" \
  "reconnection interval is 1 s here, to keep the tour short). Without QuellBox the plugin" \
  "publishes the disconnected states, and tries to reach it again every second."
qb "stop"
sync qb
start_plugin
tp "wait paired"
tp "wait state control system"
end_step

step "QuellBox starts: the link opens" \
  "The plugin's next attempt reaches QuellBox on ws://localhost:3492/. It identifies itself" \
  "and asks for the custom actions; QuellBox answers with the meeting's status, which the" \
  "plugin turns into the six states, and \"Connection status\" becomes Connected."
qb "start"
qb "wait connected"
qb "wait command identify"
tp 'wait setting "Connection status" Connected'
tp "wait state control teams"
qb "wait command list-custom-actions"
tp "wait choices custom_action.name raise-hand react-clap"
end_step

step "QuellBox's custom actions become the choices of the custom action button" \
  "QuellBox's list arrived with the link; the plugin published it as the choices of the" \
  "button's Name field. Here a custom action is added in QuellBox, and the choices follow."
qb "actions add say-hello"
tp "wait choices custom_action.name raise-hand react-clap say-hello"
end_step

step "A mute toggle" \
  "The button sends toggle_mute; the plugin flips the mute state at once, without waiting" \
  "(the optimistic flip), and QuellBox confirms with its status: the same value again, so" \
  "nothing more goes to Touch Portal, which already shows it."
tp "press toggle_mute choices=Toggle"
tp "wait state mute active"
qb "wait command toggle_mute toggle"
end_step

step "Push-to-talk" \
  "Holding the button unmutes (finger down), letting go mutes again (finger up). The" \
  "microphone stays open at least one second, so the mute comes about 1 s after the press," \
  "though the finger is up after 0.3 s."
tp "hold push_to_talk 0.3"
qb "wait command toggle_mute off"
qb "wait command toggle_mute on"
tp "wait state mute active"
end_step

step "A custom action" \
  "The custom action button runs the QuellBox custom action chosen in its Name field."
tp "press custom_action name=say-hello"
qb "wait command custom-action say-hello"
end_step

step "A reaction for each meeting app" \
  "The catalog has buttons per meeting app. Teams' applause is a QuellBox command of its own," \
  "Zoom's clap is a QuellBox custom action; Meet has no reaction buttons, so its hand raise."
tp "press teams.react_applause"
qb "wait command react-applause"
sync qb
tp "press zoom.react_clap"
qb "wait command custom-action react-clap"
sync qb
tp "press meet.raise_hand"
qb "wait command custom-action raise-hand"
end_step

step "QuellBox quits" \
  "QuellBox stops and its connection goes. The plugin publishes the disconnected states," \
  "sets \"Connection status\" to Disconnected and keeps trying to reach QuellBox."
qb "stop"
tp 'wait setting "Connection status" Disconnected'
tp "wait state control system"
end_step

step "QuellBox starts again: the plugin reconnects by itself" \
  "Nobody touches the plugin: its next attempt, at most a reconnection interval later, opens" \
  "the link again and the states follow QuellBox's status (muted, as push-to-talk left it)."
qb "start"
qb "wait connected"
tp 'wait setting "Connection status" Connected'
tp "wait state control teams"
qb "wait command list-custom-actions"
end_step

step "Touch Portal closes the plugin" \
  "Touch Portal sends closePlugin; the plugin closes the link to QuellBox and its connection" \
  "to Touch Portal and exits with status 0, well within Touch Portal's 500 ms. Touch Portal" \
  "keeps the states' last values."
tp "close"
tp "wait disconnected"
qb "wait disconnected"
expect_plugin_exit
end_step
