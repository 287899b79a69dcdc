#!/bin/sh
# A stand-in for nvidia-smi: prints NVIDIA_SMI_STAND_IN_NEW for the query with the
# compute_cap column and NVIDIA_SMI_STAND_IN_OLD for the older one; a query whose
# variable is unset fails as a driver that doesn't answer does.
case "$1" in
  --query-gpu=name,driver_version,compute_cap,memory.total) answer="$NVIDIA_SMI_STAND_IN_NEW" ;;
  --query-gpu=name,driver_version,memory.total) answer="$NVIDIA_SMI_STAND_IN_OLD" ;;
  *) exit 6 ;;
esac
[ "$2" = "--format=csv,noheader,nounits" ] || exit 6
[ -n "$answer" ] || exit 9
printf '%s\n' "$answer"
