#!/bin/sh
# Stands in for another coding agent on PATH (codex, opencode, goose, claude):
# records its name, its arguments one per line, and its environment into
# $FAKE_AGENT_LOG/<name>.args and <name>.env, then ends with $FAKE_AGENT_STATUS.
# With $FAKE_AGENT_SLEEP it first writes its process id to <name>.pid and waits
# that many seconds beside a child of its own (a `sleep` in its process group);
# $FAKE_AGENT_ON_TERM then says what SIGTERM, SIGINT and SIGHUP do: "ignore"
# (the child ignores them too), "exit N", or, when unset, the default (it ends).
name=$(basename "$0")
log=${FAKE_AGENT_LOG:?}
: > "$log/$name.args"
for word in "$@"; do
  printf '%s\n' "$word" >> "$log/$name.args"
done
env > "$log/$name.env"
if [ -n "${FAKE_AGENT_SLEEP:-}" ]; then
  case "${FAKE_AGENT_ON_TERM:-}" in
    ignore) trap '' TERM INT HUP ;;
    exit\ *) trap "exit ${FAKE_AGENT_ON_TERM#exit }" TERM INT HUP ;;
  esac
  sleep "$FAKE_AGENT_SLEEP" &
  echo $$ > "$log/$name.pid.tmp" && mv "$log/$name.pid.tmp" "$log/$name.pid"
  wait $!
fi
exit "${FAKE_AGENT_STATUS:-0}"
