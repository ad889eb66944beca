#!/usr/bin/env bash
# A one-node Slurm cluster on 127.0.0.1 for the tests of the casework
# functions under a scheduler: munged, slurmctld and slurmd run as ordinary
# processes of the calling user, every file they read or write (key, sockets,
# configuration, state, logs, pid files) under one directory, nothing in the
# system's configuration folders and no systemd.
#
#   tools/slurm-localhost.sh start    start what is not running (idempotent)
#   tools/slurm-localhost.sh stop     cancel the cluster's jobs, stop its daemons
#   tools/slurm-localhost.sh status   which daemons run, and the node's state
#   tools/slurm-localhost.sh env      export lines for eval: SLURM_CONF, USER
#
# The directory is $KESTROVA_SLURM_DIR, by default kestrova-slurm-<uid> in
# the system's temporary folder. Every Slurm client (sbatch, squeue, and so
# batchtools) must see SLURM_CONF before it runs, or it looks the controller
# up in DNS; and USER must be set, or batchtools asks `squeue --user=` and
# sees no job. Hence, before any client:
#
#   eval "$(tools/slurm-localhost.sh env)"
#
# The daemons are stopped through their own pid files, never by name: other
# clusters (and other users' daemons) on the machine are left alone.
set -euo pipefail

DIR=${KESTROVA_SLURM_DIR:-${TMPDIR:-/tmp}/kestrova-slurm-$(id -u)}
CONF=$DIR/slurm.conf
RUN=$DIR/run
LOG=$DIR/log
MUNGE_SOCKET=$DIR/munge/munge.socket.2
DAEMONS="munged slurmctld slurmd"
STOP_ORDER="slurmd slurmctld munged"

pid_of() { cat "$RUN/$1.pid" 2>/dev/null || true; }

# The daemon `$1` runs when its pid file names a live process of that program.
running() {
  local pid
  pid=$(pid_of "$1")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null \
    && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ]
}

any_running() {
  local d
  for d in $DAEMONS; do running "$d" && return 0; done
  return 1
}

port_free() {
  if command -v ss >/dev/null 2>&1; then
    ! ss -Htln "sport = :$1" | grep -q .
  else
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

# The first port from $1 on that is free and not $2.
free_port() {
  local p=$1
  while ! port_free "$p" || [ "$p" = "${2:-}" ]; do p=$((p + 1)); done
  echo "$p"
}

wait_for() { # seconds, description, command...
  local n=$(( $1 * 10 )) what=$2
  shift 2
  while ! "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    if [ "$n" -le 0 ]; then
      echo "slurm-localhost: $what did not come up; logs in $LOG" >&2
      tail -n 20 "$LOG"/*.log >&2 || true
      return 1
    fi
    sleep 0.1
  done
}

write_conf() {
  local host ctld_port node_port hw
  host=$(hostname -s)
  ctld_port=$(free_port 6817)
  node_port=$(free_port $((ctld_port + 1)) "$ctld_port")
  # The node as slurmd sees the hardware (CPUs, sockets, cores, memory),
  # so that it registers without being drained for a mismatch.
  hw=$(slurmd -C | head -n 1 | sed -e 's/^NodeName=[^ ]* //' -e 's/ *UpTime=.*//')
  cat > "$CONF" <<EOF
# Written by tools/slurm-localhost.sh start; every path under $DIR.
ClusterName=kestrova
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$MUNGE_SOCKET
StateSaveLocation=$DIR/state
SlurmdSpoolDir=$DIR/spool
SlurmctldPidFile=$RUN/slurmctld.pid
SlurmdPidFile=$RUN/slurmd.pid
SlurmctldLogFile=$LOG/slurmctld.log
SlurmdLogFile=$LOG/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
PlugStackConfig=$DIR/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
ReturnToService=2
MinJobAge=30
KillWait=5
InactiveLimit=0
MailProg=/bin/true
NodeName=$host NodeHostname=$host NodeAddr=127.0.0.1 $hw State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
EOF
  : > "$DIR/plugstack.conf"
}

start() {
  for prog in munged mungekey slurmctld slurmd sinfo; do
    command -v "$prog" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin
    command -v "$prog" >/dev/null 2>&1 \
      || { echo "slurm-localhost: $prog not found (Debian: slurm-wlm, munge)" >&2; exit 1; }
  done
  mkdir -p "$DIR" "$RUN" "$LOG" "$DIR/munge" "$DIR/state" "$DIR/spool"
  # munged wants its socket folder (and the path to it) open to all, the
  # key readable by its owner only
  chmod 755 "$DIR" "$DIR/munge"
  # A new configuration (free ports) only while none of the daemons runs.
  if ! any_running || [ ! -f "$CONF" ]; then write_conf; fi
  export SLURM_CONF=$CONF
  if ! running munged; then
    [ -f "$DIR/munge.key" ] || mungekey --create --keyfile="$DIR/munge.key"
    chmod 600 "$DIR/munge.key"
    rm -f "$MUNGE_SOCKET" "$MUNGE_SOCKET.lock"
    munged --socket="$MUNGE_SOCKET" --key-file="$DIR/munge.key" \
      --pid-file="$RUN/munged.pid" --log-file="$LOG/munged.log" \
      --seed-file="$DIR/munge/munged.seed" --num-threads=4
    wait_for 10 munged test -S "$MUNGE_SOCKET"
  fi
  if ! running slurmctld; then
    # -c: a fresh controller forgets the jobs of an earlier run
    slurmctld -c -f "$CONF"
    wait_for 20 slurmctld running slurmctld
    wait_for 20 "slurmctld (its port)" scontrol ping
  fi
  if ! running slurmd; then
    slurmd -f "$CONF"
    wait_for 20 slurmd running slurmd
  fi
  wait_for 30 "the node" node_ready
  echo "slurm-localhost: running in $DIR ($(sinfo -h -o '%n %c CPUs %T'))"
}

node_ready() { sinfo -h -o %T | grep -Eq '^(idle|mixed|allocated)$'; }

stop() {
  export SLURM_CONF=$CONF
  if running slurmctld; then
    # The cluster's own jobs, before their node goes away.
    scancel --full --quiet $(squeue -h -o %i 2>/dev/null) 2>/dev/null || true
    local n=50
    while [ "$n" -gt 0 ] && [ -n "$(squeue -h -o %i 2>/dev/null)" ]; do
      sleep 0.1; n=$((n - 1))
    done
  fi
  # All three at once (each takes a second or two to wind up), then a kill
  # for whatever is still there after 10 s.
  local d pid pids="" n=100
  for d in $STOP_ORDER; do
    if running "$d"; then
      pid=$(pid_of "$d")
      kill -TERM "$pid" && pids="$pids $pid"
    fi
  done
  for pid in $pids; do
    while kill -0 "$pid" 2>/dev/null && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  for d in $DAEMONS; do rm -f "$RUN/$d.pid"; done
  echo "slurm-localhost: stopped ($DIR)"
}

status() {
  local d rc=0
  for d in $DAEMONS; do
    if running "$d"; then echo "$d: running (pid $(pid_of "$d"))"
    else echo "$d: not running"; rc=3; fi
  done
  if running slurmctld; then SLURM_CONF=$CONF sinfo -N -o '%N %c %T' || true; fi
  return "$rc"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  env)
    echo "export SLURM_CONF=$CONF"
    echo "export USER=${USER:-$(id -un)}"
    ;;
  *) echo "usage: $0 start|stop|status|env" >&2; exit 2 ;;
esac
