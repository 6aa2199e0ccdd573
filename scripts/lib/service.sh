# shellcheck shell=bash
# The whole product on one machine, kept off the machine's own network: two network namespaces
# joined by a veth pair.
#
#   telvo-service  10.77.0.1/30  the service's peers: the account API (HTTPS), the access server
#                                relaying the tunnel into its TUN device relay0 (10.8.0.1/24), a
#                                DNS server and iperf3 on 10.8.0.1
#   telvo-client   10.77.0.2/30  the real daemon (telvo_gui Helper), default route via 10.77.0.1,
#                                in a mount namespace of its own where /etc, /run and /var/lib are
#                                overlays kept in the run directory
#
# The daemon's socket stays in the machine's /tmp, so a window on the machine reaches it (a run
# with names of its own, below, aside). Neither namespace has a way out of the machine.
#
# Sourced by scripts/run (and by scripts that measure the same topology). The caller sets
# TELVO_BUILD (a build tree with telvo_gui, telvo_walkthrough and the peers under testing/) and
# TELVO_RUN (a directory of this run's files, removed by teardown), then calls
# cleanup_leftovers, check_socket_free, start_service, start_client_daemon and, on every way
# out, teardown.
#
# A caller that may run beside another run (the benchmark) sets RUN_KIND (a letter or two) and
# RUN_DIRS (a directory for the run directories of its kind) instead of TELVO_RUN: the run then
# takes names of its own from RUN_KIND and its pid for everything the machine sees by name (the
# namespaces, the veth pair's ends, the run directory, the daemon's socket, which moves into the
# run directory, and the logs' directory), and its cleanup_leftovers also takes away what runs
# of the same kind left when they were killed. The addresses stay: each namespace has a network
# of its own.

# The names of the run tagged TAG, this one's or a dead one's.
take_run_names() {
  RUN_TAG=$1
  TELVO_RUN=$RUN_DIRS/$RUN_TAG
  SERVICE_NS=telvo-$RUN_TAG-service
  CLIENT_NS=telvo-$RUN_TAG-client
  # Linux keeps interface names within 15 bytes: "tv", the tag (a pid has at most 7 digits) and
  # one letter.
  SERVICE_LINK=tv${RUN_TAG}s
  CLIENT_LINK=tv${RUN_TAG}c
  # The daemon puts its socket beside the directory it is given ("/tmp/telvo/" gives
  # /tmp/core_daemon.uds).
  DAEMON_TEMP_DIR=$TELVO_RUN/telvo/
  DAEMON_SOCKET=$TELVO_RUN/core_daemon.uds
  TELVO_LOGS=$TELVO_BUILD/trial_logs/$RUN_TAG
}

if [ -n "${RUN_KIND:-}" ]; then
  take_run_names "$RUN_KIND$$"
else
  RUN_TAG=
  SERVICE_NS=telvo-service
  CLIENT_NS=telvo-client
  SERVICE_LINK=tv-service
  CLIENT_LINK=tv-client
  DAEMON_TEMP_DIR=
  DAEMON_SOCKET=/tmp/core_daemon.uds
  TELVO_LOGS=$TELVO_BUILD/trial_logs
fi
SERVICE_ADDRESS=10.77.0.1
CLIENT_ADDRESS=10.77.0.2
LINK_PREFIX=30
API_PORT=8443
POP_PORT=4430
RELAY_TUN=relay0
TUNNEL_GATEWAY=10.8.0.1
# What the DNS peer answers for every name.
DNS_ANSWER=192.0.2.80
DAEMON_READY_LINE="Core service is up running...."

TEST_USER=alice@example.org
TEST_PASSWORD=pw-Wonderland-42
# The account API hands these out for the access server started with the same ones.
SESSION_KEY=0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0
SESSION_NONCE=a1a2a3a4a5a6a7a8a9aaabac
SESSION_ID=1582632977
# The access server reads a registration's token as 64 bytes.
SESSION_TOKEN=5f0c7d2e9a8b4c6d1e3f5a7b9c0d2e4f6a8b0c1d3e5f7a9b1c2d4e6f8a0b2c3d

API_URL="https://$SERVICE_ADDRESS:$API_PORT/aaa/"

DAEMON_PID=
SERVICE_HOLD_FD=
SPAWNED_ALL=()

say() { printf '==> %s\n' "$*"; }
warn() { printf '%s: %s\n' "${SCRIPT_NAME:-${0##*/}}" "$*" >&2; }

program() {
  case "$1" in
    telvo_gui) echo "$TELVO_BUILD/telvo_gui/telvo_gui" ;;
    *) echo "$TELVO_BUILD/testing/$1" ;;
  esac
}

# Where each program's output goes; kept after the run for a look at what went wrong.
log_file() { echo "$TELVO_LOGS/$1.log"; }

# The tail of a log, indented, for a failure message.
show_log() {
  local file
  file=$(log_file "$1")
  [ -s "$file" ] || return 0
  printf '    --- last lines of %s\n' "$file" >&2
  tail -n 15 "$file" | sed 's/^/    /' >&2
}

# Field N of /proc/PID/stat (as proc(5) numbers them, from 3 on), read after the command name,
# which may hold blanks; empty once the process is gone.
stat_field() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f$(($2 - 2)); }

# Process start time: a pid recorded by an earlier run is that run's process only while this
# still matches.
start_time() { stat_field "$1" 22; }

# True while any of the pids runs. A zombie has let go of all it held; a process whose first
# thread has ended may still hold its sockets through the others.
any_running() {
  local pid state
  for pid in "$@"; do
    state=$(stat_field "$pid" 3)
    [ -n "$state" ] && [ "$state" != Z ] && return 0
  done
  return 1
}

# TERM, then KILL to what still runs after three seconds; returns once none runs, and reaps the
# ones that are this shell's children.
end_processes() {
  local _ pid
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for _ in $(seq 30); do
    any_running "$@" || break
    sleep 0.1
  done
  if any_running "$@"; then
    kill -KILL "$@" 2>/dev/null || true
    for _ in $(seq 50); do
      any_running "$@" || break
      sleep 0.1
    done
  fi
  for pid in "$@"; do
    { wait "$pid"; } 2>/dev/null || true
  done
}

# A process of the run outside both namespaces (the X server, the window, ...), for
# cleanup_leftovers to find when this script was killed before it could tear down.
remember_host_process() {
  echo "$1 $(start_time "$1")" >>"$TELVO_RUN/host.pids"
}

stop_namespace_processes() {
  local -a pids
  ip netns list | grep -qw "^$1" || return 0
  mapfile -t pids < <(ip netns pids "$1" 2>/dev/null)
  end_processes "${pids[@]}"
}

stop_host_processes() {
  local file=$TELVO_RUN/host.pids pid started
  local -a pids=()
  [ -f "$file" ] || return 0
  while read -r pid started; do
    if [ -n "$pid" ] && [ "$(start_time "$pid")" = "$started" ]; then
      pids+=("$pid")
    fi
  done <"$file"
  end_processes "${pids[@]}"
}

# True when a daemon accepts connections on the socket; its pid on standard output.
socket_answers() {
  local answer
  answer=$("$(program telvo_walkthrough)" probe "$DAEMON_SOCKET") || return 1
  sed -n 's/^answered by pid \([0-9]*\).*/\1/p' <<<"$answer"
}

# A socket that nobody answers on is what a killed daemon leaves behind.
remove_stale_socket() {
  [ -S "$DAEMON_SOCKET" ] || return 0
  socket_answers >/dev/null || rm -f "$DAEMON_SOCKET"
}

# Everything an earlier run left when it was killed: its processes, namespaces (and with them the
# veth pair and the TUN devices), its socket and its run directory. A run with names of its own
# also clears what dead runs of its kind left under theirs.
cleanup_leftovers() {
  if [ -e "$TELVO_RUN" ] || ip netns list | grep -qw -e "^$CLIENT_NS" -e "^$SERVICE_NS"; then
    say "cleaning up what an earlier run left"
  fi
  clear_names
  [ -z "$RUN_TAG" ] || cleanup_dead_runs
}

# Whatever is left under the run's names.
clear_names() {
  local ns
  stop_host_processes
  for ns in "$CLIENT_NS" "$SERVICE_NS"; do
    stop_namespace_processes "$ns"
    if ip netns list | grep -qw "^$ns"; then
      ip netns del "$ns"
    fi
  done
  remove_stale_socket
  rm -rf "$TELVO_RUN"
}

# True while PID is a run of this script: a pid another program has taken since is not.
run_alive() {
  [ -r "/proc/$1/cmdline" ] && tr '\0' '\n' <"/proc/$1/cmdline" | grep -q -- "\(^\|/\)${0##*/}\$"
}

# The pids in the names of the namespaces of this kind and in those of the directories in DIR...,
# this run's own aside.
runs_of_kind() {
  {
    ip netns list | awk '{ print $1 }' | sed -n "s/^telvo-$RUN_KIND\([0-9][0-9]*\)-\(service\|client\)\$/\1/p"
    find "$@" -mindepth 1 -maxdepth 1 -type d -name "${RUN_KIND}[0-9]*" -printf '%f\n' 2>/dev/null |
      sed -n "s/^$RUN_KIND\([0-9][0-9]*\)\$/\1/p"
  } | sort -u | grep -vx -- "$$" || true
}

# The runs of this kind that were killed, found by the pids in their names; and the logs of
# those that ended, which are kept only until the next run.
cleanup_dead_runs() {
  local pid
  for pid in $(runs_of_kind "$RUN_DIRS"); do
    run_alive "$pid" && continue
    say "cleaning up what run $RUN_KIND$pid left"
    (
      take_run_names "$RUN_KIND$pid"
      clear_names
    )
  done
  for pid in $(runs_of_kind "$TELVO_BUILD/trial_logs"); do
    run_alive "$pid" || rm -rf "$TELVO_BUILD/trial_logs/$RUN_KIND$pid"
  done
}

# Refuses to go on while a daemon that is not this run's answers on the socket (an installed
# service, say): ours would take its socket away.
check_socket_free() {
  local pid
  [ -S "$DAEMON_SOCKET" ] || return 0
  if pid=$(socket_answers); then
    warn "a daemon that this script did not start answers on $DAEMON_SOCKET" \
      "(pid ${pid:-unknown}: $(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null))."
    warn "Stop it first (systemctl stop telvo_gui.service, for an installed one), then run again."
    return 1
  fi
  rm -f "$DAEMON_SOCKET"
}

make_topology() {
  ip netns add "$SERVICE_NS"
  ip netns add "$CLIENT_NS"
  # Made inside the namespaces, so the machine never has either end.
  ip -n "$SERVICE_NS" link add "$SERVICE_LINK" type veth peer name "$CLIENT_LINK" netns "$CLIENT_NS"
  ip -n "$SERVICE_NS" addr add "$SERVICE_ADDRESS/$LINK_PREFIX" dev "$SERVICE_LINK"
  ip -n "$CLIENT_NS" addr add "$CLIENT_ADDRESS/$LINK_PREFIX" dev "$CLIENT_LINK"
  ip -n "$SERVICE_NS" link set lo up
  ip -n "$CLIENT_NS" link set lo up
  ip -n "$SERVICE_NS" link set "$SERVICE_LINK" up
  ip -n "$CLIENT_NS" link set "$CLIENT_LINK" up
  # The daemon looks for an interface with a gateway: the physical way out it keeps for the
  # service's addresses while the tunnel carries the rest.
  ip -n "$CLIENT_NS" route add default via "$SERVICE_ADDRESS" dev "$CLIENT_LINK"
}

# spawn NS NAME PROGRAM ARG...: PROGRAM in network namespace NS ("" for none), its output in
# NAME's log, its standard input the run's hold pipe (the peers serve until it ends). It ends
# with this script, however the script ends. Sets SPAWNED to its pid.
spawn() {
  local ns=$1 name=$2
  shift 2
  local -a enter=()
  [ -z "$ns" ] || enter=(ip netns exec "$ns")
  (
    exec {SERVICE_HOLD_FD}>&-
    exec setpriv --pdeathsig TERM "${enter[@]}" "$@" <"$TELVO_RUN/hold" >"$(log_file "$name")" 2>&1
  ) &
  SPAWNED=$!
  SPAWNED_ALL+=("$SPAWNED")
}

# wait_for_line NAME PATTERN SECONDS PID: until NAME's log holds a line matching PATTERN; false
# when PID ends first or the time runs out.
wait_for_line() {
  local file _
  file=$(log_file "$1")
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$file" 2>/dev/null && return 0
    kill -0 "$4" 2>/dev/null || { grep -q -- "$2" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# wait_for NAME SECONDS COMMAND...: until COMMAND succeeds.
wait_for() {
  local name=$1 seconds=$2 _
  shift 2
  for _ in $(seq $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  warn "timed out waiting for $name"
  return 1
}

relay_address_up() {
  ip -n "$SERVICE_NS" -4 addr show dev "$RELAY_TUN" | grep -q "inet $TUNNEL_GATEWAY/"
}

peer_started() {
  local name=$1 pattern=$2 pid=$3
  if ! wait_for_line "$name" "$pattern" 20 "$pid"; then
    warn "$name did not start"
    show_log "$name"
    return 1
  fi
}

# The service namespace and its peers: the account API, the relaying access server, then the
# DNS server and iperf3 on the relay's address.
start_service() {
  mkdir -p "$TELVO_RUN" "$TELVO_LOGS"
  mkfifo "$TELVO_RUN/hold"
  exec {SERVICE_HOLD_FD}<>"$TELVO_RUN/hold"
  make_topology

  spawn "$SERVICE_NS" account_api "$(program telvo_account_api_peer)" --address "$SERVICE_ADDRESS" \
    --port "$API_PORT" --ca-out "$TELVO_RUN/ca.pem" --pop "$SERVICE_ADDRESS" --ssid "$SESSION_ID" \
    --session "$SESSION_TOKEN" --key "$SESSION_KEY" --nonce "$SESSION_NONCE" \
    --user "$TEST_USER" --password "$TEST_PASSWORD" --autologin
  peer_started account_api '^listening' "$SPAWNED" || return 1

  spawn "$SERVICE_NS" access_server "$(program telvo_access_server_peer)" \
    --address "$SERVICE_ADDRESS" --port "$POP_PORT" --ssid "$SESSION_ID" \
    --key "$SESSION_KEY" --nonce "$SESSION_NONCE" --relay-tun "$RELAY_TUN"
  peer_started access_server '^listening' "$SPAWNED" || return 1
  if ! wait_for "$RELAY_TUN's address $TUNNEL_GATEWAY" 10 relay_address_up; then
    show_log access_server
    return 1
  fi

  spawn "$SERVICE_NS" dns "$(program telvo_dns_peer)" --address "$TUNNEL_GATEWAY" --port 53 \
    --a "$DNS_ANSWER"
  peer_started dns '^listening' "$SPAWNED" || return 1

  spawn "$SERVICE_NS" iperf3 iperf3 --server --bind "$TUNNEL_GATEWAY" --forceflush
  peer_started iperf3 'Server listening' "$SPAWNED" || return 1
}

# Run by bash inside the daemon's own mount namespace: /etc, /run and /var/lib (where the daemon
# keeps its record of the routes and the DNS entry it put in place) become overlays whose changes
# land in the run directory (the daemon replaces /etc/resolv.conf and its saved record by renaming
# files over them, which a file bound over the original would refuse), the machine's system bus
# and resolved's files are taken out of the daemon's /run, then the daemon takes the process over.
client_mounts_then_exec() {
  local dir=$1 nameserver=$2
  shift 2
  set -e
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc,workdir=$dir/etc.work" /etc
  # Replaced, not written through: on some machines it is a link leading out of /etc.
  rm -f /etc/resolv.conf
  printf 'nameserver %s\n' "$nameserver" >/etc/resolv.conf
  mount -t overlay overlay -o "lowerdir=/run,upperdir=$dir/run,workdir=$dir/run.work" /run
  # The machine's system bus would lead the daemon to this machine's systemd-resolved and
  # NetworkManager, which know nothing of the namespace's links: hidden.
  rm -rf /run/dbus /run/systemd/resolve
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$dir/var_lib,workdir=$dir/var_lib.work" /var/lib
  exec "$@"
}

# The real daemon in the client namespace, pointed at the service's peers; DAEMON_PID is its pid.
start_client_daemon() {
  local dir=$TELVO_RUN/client
  local -a socket_dir=()
  [ -z "$DAEMON_TEMP_DIR" ] || socket_dir=(TELVO_TEMP_DIR="$DAEMON_TEMP_DIR")
  mkdir -p "$dir/etc" "$dir/etc.work" "$dir/run" "$dir/run.work" "$dir/var_lib" "$dir/var_lib.work"
  spawn "$CLIENT_NS" daemon env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    VMSDK_API_URL="$API_URL" VMSDK_API_FALLBACK_URL="$API_URL" VMSDK_CA_FILE="$TELVO_RUN/ca.pem" \
    VMSDK_POP_PORT="$POP_PORT" "${socket_dir[@]}" \
    unshare --mount --propagation private -- \
    bash -c "$(declare -f client_mounts_then_exec); client_mounts_then_exec \"\$@\"" client_mounts \
    "$dir" "$SERVICE_ADDRESS" "$(program telvo_gui)" Helper
  DAEMON_PID=$SPAWNED
  if ! wait_for_line daemon "$DAEMON_READY_LINE" 20 "$DAEMON_PID"; then
    warn "the daemon did not start"
    show_log daemon
    return 1
  fi
}

# Runs COMMAND... as the daemon sees the world: its network and mount namespaces.
in_daemon_view() {
  nsenter --target "$DAEMON_PID" --net --mount -- "$@"
}

# Every process of the run, both namespaces (and so the veth pair and the TUN devices), the
# mounts (they go with the daemon's mount namespace), the socket and the run directory. Safe to
# call more than once, and on a run that got only part of the way.
teardown() {
  # A trap can run in the middle of `IFS= read`, with that IFS still in force.
  local IFS=$' \t\n'
  stop_host_processes
  stop_namespace_processes "$CLIENT_NS"
  stop_namespace_processes "$SERVICE_NS"
  end_processes "${SPAWNED_ALL[@]}"
  local ns
  for ns in "$CLIENT_NS" "$SERVICE_NS"; do
    if ip netns list | grep -qw "^$ns"; then
      ip netns del "$ns" || warn "cannot delete the namespace $ns"
    fi
  done
  if [ -n "$SERVICE_HOLD_FD" ]; then
    exec {SERVICE_HOLD_FD}>&-
    SERVICE_HOLD_FD=
  fi
  remove_stale_socket
  rm -rf "$TELVO_RUN"
}
