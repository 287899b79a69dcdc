#!/bin/sh
# A stand-in for systemctl: appends its arguments, joined by single spaces, as
# one line to the file SYSTEMCTL_LOG names, and ends with the status
# SYSTEMCTL_STATUS gives (0 when unset), saying SYSTEMCTL_SAYS on standard
# error first when it is set. When SYSTEMCTL_TAKES_AWAY names a file, it
# removes that file first, as another process would meanwhile. Tests put it on
# PATH under the name systemctl.
printf '%s\n' "$*" >> "${SYSTEMCTL_LOG:?SYSTEMCTL_LOG names the log}"
if [ -n "${SYSTEMCTL_TAKES_AWAY:-}" ]; then rm -f -- "$SYSTEMCTL_TAKES_AWAY"; fi
if [ -n "${SYSTEMCTL_SAYS:-}" ]; then printf '%s\n' "$SYSTEMCTL_SAYS" >&2; fi
exit "${SYSTEMCTL_STATUS:-0}"
