#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for the scheduler tests and for
# trying the scaling-out vignette's job arrays before a real cluster.
#
#   scripts/slurm-local.sh start  DIR   install if missing, configure, start, wait until a job runs
#   scripts/slurm-local.sh stop   DIR   cancel every job, stop the daemons (safe to repeat)
#   scripts/slurm-local.sh status DIR   the daemons' PIDs and the node's state
#
# Everything the cluster writes (munge key and socket, slurm.conf, state,
# spool, logs, PID files) lives in DIR, so a cluster is removed with its
# directory and two clusters never share a file. `start` writes DIR/env.sh,
# which exports SLURM_CONF (the clients' configuration), USER (batchtools
# asks squeue for $USER's jobs; a container may leave it unset) and
# ORVIK_TEST_SLURM=DIR, the marker the package's Slurm tests look for.
#
# Invariants: the daemons are started with PID files in DIR and stopped
# only through them, after checking that the PID still runs the daemon
# named in the file; jobs are cancelled before slurmd stops, because a
# running job's slurmstepd would otherwise outlive it. Every wait is
# bounded. The cluster runs as the calling user (root here: SlurmUser=root,
# no cgroups, no systemd).
#
# Environment: ORVIK_SLURM_CPUS (default: 4, or fewer cores if the machine
# has fewer), ORVIK_SLURMCTLD_PORT (6817) and ORVIK_SLURMD_PORT (6818), so a
# second cluster can run beside a first; ORVIK_SLURM_START_SECONDS (30),
# the bound on waiting for the node to become idle.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|status DIR" >&2
  exit 2
}

[ "$#" -eq 2 ] || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
conf="$dir/slurm.conf"
socket="$dir/munge/munge.socket.2"
ctld_port=${ORVIK_SLURMCTLD_PORT:-6817}
slurmd_port=${ORVIK_SLURMD_PORT:-6818}
start_seconds=${ORVIK_SLURM_START_SECONDS:-30}

# Debian's packages, installed only when one is missing.
install_packages() {
  local pkgs=(slurmctld slurmd slurm-client munge) missing=() p sudo_cmd=""
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "slurm-local: installing ${missing[*]}"
  $sudo_cmd apt-get update -q -o DPkg::Lock::Timeout=900 >/dev/null || true
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q -o DPkg::Lock::Timeout=900 \
    --no-install-recommends "${missing[@]}" >/dev/null
}

cpus() {
  local want=${ORVIK_SLURM_CPUS:-4} have
  have=$(nproc 2>/dev/null || echo 1)
  [ "$have" -lt "$want" ] && want=$have
  echo "$want"
}

# MemTotal in MB, less a tenth so slurmd never finds the node smaller than
# configured (it drains a node whose memory falls short).
real_memory() {
  awk '/^MemTotal:/ { printf "%d\n", $2 / 1024 * 0.9 }' /proc/meminfo
}

write_munge_key() {
  [ -s "$dir/munge.key" ] && return 0
  dd if=/dev/urandom of="$dir/munge.key" bs=1 count=1024 status=none
  chmod 0400 "$dir/munge.key"
}

write_conf() {
  cat >"$conf" <<EOF
# Written by scripts/slurm-local.sh: a one-node cluster in $dir
ClusterName=orvik
SlurmctldHost=localhost
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/log/jobcomp.txt
MpiDefault=none
MailProg=/bin/true
ReturnToService=1
SchedulerParameters=batch_sched_delay=0,sched_min_interval=100000
SlurmctldTimeout=30
SlurmdTimeout=30
MinJobAge=300
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(cpus) RealMemory=$(real_memory) State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
}

write_env() {
  cat >"$dir/env.sh" <<EOF
export SLURM_CONF=$conf
export USER=\${USER:-$(id -un)}
export ORVIK_TEST_SLURM=$dir
EOF
}

# The PID in `file` when that process still runs `name`, else nothing.
live_pid() {
  local file=$1 name=$2 pid
  [ -s "$file" ] || return 0
  pid=$(tr -dc '0-9' <"$file")
  [ -n "$pid" ] && [ -r "/proc/$pid/comm" ] || return 0
  [ "$(cat "/proc/$pid/comm")" = "$name" ] && echo "$pid"
  return 0
}

# Waits up to `seconds` for `pid` to exit; 0 when it did.
wait_gone() {
  local pid=$1 seconds=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# Stops the daemons named by the PID files `name.pid` in DIR: SIGTERM to
# all at once (each takes about 2 s to go), then SIGKILL to any still there
# after 10 s.
stop_daemons() {
  local name pid pids=() names=()
  for name in "$@"; do
    pid=$(live_pid "$dir/$name.pid" "$name")
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
      names+=("$name")
    fi
  done
  local i
  for i in "${!pids[@]}"; do
    if ! wait_gone "${pids[$i]}" 10; then
      echo "slurm-local: ${names[$i]} (${pids[$i]}) ignored SIGTERM for 10 s; killing it" >&2
      kill -KILL "${pids[$i]}" 2>/dev/null || true
      wait_gone "${pids[$i]}" 5 || true
    fi
  done
  for name in "$@"; do rm -f "$dir/$name.pid"; done
}

# Whether something listens on the TCP port on this machine.
port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Whether all three daemons still run: a daemon that failed at start (a
# port taken, a bad setting) exits at once, and waiting for it is futile.
daemons_alive() {
  local name
  for name in munged slurmctld slurmd; do
    [ -n "$(live_pid "$dir/$name.pid" "$name")" ] || return 1
  done
}

node_state() {
  SLURM_CONF=$conf timeout 5 sinfo -h -n localhost -o %T 2>/dev/null | head -n 1 || true
}

start() {
  install_packages
  if [ "${#socket}" -ge 108 ]; then
    echo "slurm-local: $dir is too long for munge's socket path (at most about 80 characters)" >&2
    exit 1
  fi
  if [ -n "$(live_pid "$dir/slurmctld.pid" slurmctld)" ]; then
    echo "slurm-local: a cluster already runs in $dir" >&2
    write_env
    cat "$dir/env.sh"
    return 0
  fi
  local port
  for port in "$ctld_port" "$slurmd_port"; do
    if port_taken "$port"; then
      echo "slurm-local: port $port is taken (another cluster?); set ORVIK_SLURMCTLD_PORT and ORVIK_SLURMD_PORT" >&2
      exit 1
    fi
  done
  # munged refuses a socket directory that others cannot enter.
  chmod 0755 "$dir"
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log"
  chmod 0755 "$dir/munge"
  write_munge_key
  write_conf
  munged --key-file="$dir/munge.key" --socket="$socket" --pid-file="$dir/munged.pid" \
    --log-file="$dir/log/munged.log" --seed-file="$dir/munged.seed"
  slurmctld -f "$conf"
  slurmd -f "$conf" -N localhost
  local i state=""
  for ((i = 0; i < start_seconds * 10; i++)); do
    daemons_alive || break
    state=$(node_state)
    case "$state" in idle) break ;; esac
    sleep 0.1
  done
  case "$state" in
    idle) ;;
    *)
      echo "slurm-local: the node is '${state:-unreachable}' after $start_seconds s; last log lines:" >&2
      tail -n 5 "$dir/log/slurmctld.log" "$dir/log/slurmd.log" >&2 || true
      stop
      exit 1
      ;;
  esac
  if ! probe_job; then
    echo "slurm-local: the node is idle but a probe job did not run within $start_seconds s; last log lines:" >&2
    tail -n 5 "$dir/log/slurmctld.log" "$dir/log/slurmd.log" >&2 || true
    stop
    exit 1
  fi
  write_env
  cat "$dir/env.sh"
}

# An idle node is not yet a working cluster: the first scheduling pass
# comes about 3 s after slurmctld starts, and a job needs munge, slurmd and
# slurmstepd to agree. One trivial job run to completion shows all of it.
probe_job() {
  local id i
  id=$(SLURM_CONF=$conf sbatch --parsable --job-name=orvik-probe \
    --output=/dev/null --chdir="$dir" --wrap true) || return 1
  for ((i = 0; i < start_seconds * 10; i++)); do
    case "$(SLURM_CONF=$conf timeout 5 squeue -h -t all -j "$id" -o %T 2>/dev/null || true)" in
      COMPLETED) return 0 ;;
      FAILED | CANCELLED* | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY | BOOT_FAIL | DEADLINE) return 1 ;;
    esac
    sleep 0.1
  done
  return 1
}

# Cancels every job and waits (bounded) until the queue is empty, so no
# job step outlives slurmd.
cancel_jobs() {
  [ -n "$(live_pid "$dir/slurmctld.pid" slurmctld)" ] || return 0
  SLURM_CONF=$conf timeout 10 scancel --full --quiet --user="$(id -un)" 2>/dev/null || true
  local i
  for ((i = 0; i < 150; i++)); do
    [ -z "$(SLURM_CONF=$conf timeout 5 squeue -h -o %i 2>/dev/null || true)" ] && return 0
    sleep 0.1
  done
  echo "slurm-local: jobs still listed 15 s after scancel" >&2
}

stop() {
  cancel_jobs
  stop_daemons slurmd slurmctld
  # munged last: the Slurm daemons authenticate through it as they stop.
  stop_daemons munged
}

status() {
  local name pid up=0
  for name in munged slurmctld slurmd; do
    pid=$(live_pid "$dir/$name.pid" "$name")
    echo "$name: ${pid:-not running}"
    [ -n "$pid" ] && up=$((up + 1))
  done
  [ "$up" -eq 3 ] && echo "node: $(node_state)"
  [ "$up" -eq 3 ]
}

case "$action" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) usage ;;
esac
