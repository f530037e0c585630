#!/usr/bin/env bash
# Starts the simulated controller on a port the system picks (a few INT
# variables, services answered), runs the demo host's service road against it,
# and stops the controller again (its standard input is a pipe: closing it
# ends the controller).
#   road.sh SIMCONTROLLER RONDELDEMO [demo arguments]
set -uo pipefail
sim=$1 demo=$2
shift 2
coproc SIM { exec "$sim" --port 0 --intVars=3; }
sim_pid=$SIM_PID
line=""
read -r -t 10 line <&"${SIM[0]}" || true
port=${line#port }
if [[ ! "$line" =~ ^port\ [0-9]+$ ]]; then
  echo "road.sh: the simulated controller did not start ($line)" >&2
  kill "$sim_pid" 2>/dev/null
  exit 1
fi
echo "simulated controller listening on 127.0.0.1:$port"
"$demo" --controller "127.0.0.1:$port" "$@"
rc=$?
exec {SIM[1]}>&-
wait "$sim_pid"
exit $rc
