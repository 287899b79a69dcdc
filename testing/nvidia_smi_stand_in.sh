#!/bin/sh
# A stand-in for nvidia-smi: prints NVIDIA_SMI_STAND_IN_NEW for the query with the
# compute_cap column and NVIDIA_SMI_STAND_IN_OLD for the older one; a query whose
# variable is unset fails as a driver that doesn't answer does. `pmon -c 1 -s u`
# (one sample of each process's use) prints its two header lines, then
# NVIDIA_SMI_STAND_IN_PMON's rows ("GPU PID TYPE SM" each), and fails without it.
if [ "$1" = pmon ]; then
  [ "$2 $3 $4 $5" = "-c 1 -s u" ] || exit 6
  [ -n "$NVIDIA_SMI_STAND_IN_PMON" ] || exit 9
  printf '# gpu         pid   type     sm    mem    enc    dec    jpg    ofa    command \n'
  printf '# Idx           #    C/G      %%      %%      %%      %%      %%      %%    name \n'
  printf '%s\n' "$NVIDIA_SMI_STAND_IN_PMON"
  exit 0
fi
case "$1" in
  --query-gpu=name,driver_version,compute_cap,memory.total) answer="$NVIDIA_SMI_STAND_IN_NEW" ;;
  --query-gpu=name,driver_version,memory.total) answer="$NVIDIA_SMI_STAND_IN_OLD" ;;
  *) exit 6 ;;
esac
[ "$2" = "--format=csv,noheader,nounits" ] || exit 6
[ -n "$answer" ] || exit 9
printf '%s\n' "$answer"
