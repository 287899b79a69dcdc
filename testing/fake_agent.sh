#!/bin/sh
# Stands in for another coding agent on PATH (codex, opencode, goose, claude):
# records its name, its arguments one per line, and its environment into
# $FAKE_AGENT_LOG/<name>.args and <name>.env, then ends with $FAKE_AGENT_STATUS.
name=$(basename "$0")
log=${FAKE_AGENT_LOG:?}
: > "$log/$name.args"
for word in "$@"; do
  printf '%s\n' "$word" >> "$log/$name.args"
done
env > "$log/$name.env"
exit "${FAKE_AGENT_STATUS:-0}"
