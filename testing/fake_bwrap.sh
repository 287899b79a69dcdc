#!/bin/sh
# A stand-in for bubblewrap in tests: appends its arguments and its whole
# environment to bwrap.log beside itself, then runs what follows its options
# (after the first "--") in the folder --chdir names, without any sandbox but
# with every capability dropped, as bubblewrap leaves it. A program named by
# where a --bind or --ro-bind would put it runs from its source.
log="$(dirname "$0")/bwrap.log"
{
  echo "argv:"
  for a in "$@"; do printf '  %s\n' "$a"; done
  echo "env:"
  env
} >>"$log"
dir=
binds=
while [ $# -gt 0 ]; do
  a="$1"
  shift
  case "$a" in
    --) break ;;
    --chdir) dir="$1"; shift ;;
    --bind | --ro-bind) binds="$binds$2 $1
"; shift 2 ;;
  esac
done
program="$1"
shift
mapped=$(printf '%s' "$binds" | while read -r dest src; do
  if [ "$dest" = "$program" ]; then printf '%s' "$src"; break; fi
done)
if [ -n "$mapped" ]; then program="$mapped"; fi
if [ -n "$dir" ]; then cd "$dir" || exit 1; fi
# As bubblewrap's --die-with-parent: the program is killed when whoever started
# this ends, so a killed test leaves nothing running.
if [ "$(id -u)" = 0 ]; then
  exec setpriv --pdeathsig KILL --bounding-set=-all --inh-caps=-all --ambient-caps=-all \
    --securebits=+noroot,+noroot_locked "$program" "$@"
fi
exec setpriv --pdeathsig KILL "$program" "$@"
