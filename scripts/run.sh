#!/usr/bin/env bash
# The main job: installs what is needed, builds, and starts the whole system on this machine:
# the filter (its store in the user's state directory), the application with its tray item and
# panel, and, unless VANTRY_RELAY_URL names a relay, the local relay with a development
# certificate made at first run. Ctrl-C stops everything it started.
#
# Run as root (or with sudo), the filter judges every connection of the machine (its netfilter
# flow source): as the system service vantryfilter.service where systemd runs, else as a root
# process of this script. Otherwise it is the local proxy, which judges only the programs set to
# use it. Either way the application also runs its proxy companion.
#
# Usage: bash scripts/run.sh [FILTER OPTION...]
# The options go to the proxy, for example --connect-to example.com:443=127.0.0.1:8444 to reach
# a local site in place of example.com on a machine without a network, or --listen
# 127.0.0.1:PORT for another proxy port.
set -euo pipefail
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
cd "$(dirname "$0")/.."
build=$PWD/build/default

filter_options=("$@")
proxy=127.0.0.1:1080
for ((at = 0; at < ${#filter_options[@]}; at++)); do
  # The application splits its filter arguments at spaces.
  if [[ ${filter_options[at]} =~ [[:space:]] || -z ${filter_options[at]} ]]; then
    echo "run.sh: a filter option cannot be empty or hold white space: '${filter_options[at]}'" >&2
    exit 2
  fi
  if [[ ${filter_options[at]} == --listen ]]; then
    proxy=${filter_options[at + 1]:-}
  fi
done
proxy_host=${proxy%:*}
proxy_host=${proxy_host#[}
proxy_host=${proxy_host%]}
proxy_port=${proxy##*:}
if [[ -z $proxy_host || ! $proxy_port =~ ^[0-9]+$ ]] || ((proxy_port == 0)); then
  echo "run.sh: --listen wants ADDRESS:PORT with a port run.sh can wait for, not '$proxy'" >&2
  exit 2
fi

# At its first start the application adds a login item, an XDG autostart entry, unless one is
# there; from here that entry would start this build tree's program at every login. So ask first
# where someone can answer: a "no" leaves an entry switched off (Hidden=true, as the desktop's
# start-up settings write it), which the application leaves alone.
config_home=$HOME/.config
if [[ ${XDG_CONFIG_HOME:-} == /* ]]; then config_home=$XDG_CONFIG_HOME; fi
login_item=$config_home/autostart/com.korvane.vantrykey.desktop
if [[ ! -e $login_item && -t 0 && -t 1 ]]; then
  read -r -p "Start Vantrykey at every login ($build/Vantrykey/vantrykey)? [y/N] " answer ||
    answer=
  if [[ $answer != [yY]* ]]; then
    mkdir -p "$(dirname "$login_item")"
    printf '[Desktop Entry]\nType=Application\nName=Vantrykey\nHidden=true\n' > "$login_item"
  fi
fi
if grep -qs '^Hidden *= *true' "$login_item"; then
  login_note="Vantrykey does not start at login: $login_item switches it off.
Delete that file to be asked again."
else
  if [[ -e $login_item ]]; then
    login_note="Vantrykey starts at login: $login_item says $(grep -m1 '^Exec=' "$login_item")."
  else
    login_note="Vantrykey adds a login item that starts this build at every login: $login_item."
  fi
  login_note+=$'\n'"To stop that: echo Hidden=true >> $login_item"
fi

bash scripts/install-deps.sh
# Built by whoever called sudo, so that the build tree stays theirs.
as_caller=()
if ((EUID == 0)) && [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  as_caller=(sudo -u "$SUDO_USER" --preserve-env=PATH)
fi
"${as_caller[@]}" cmake --preset default
"${as_caller[@]}" cmake --build --preset default --parallel "$(nproc)"

state=${XDG_STATE_HOME:-$HOME/.local/state}/vantrykey
export VANTRY_STORE_DIR=$state
mkdir -p "$state"
relay_port=8443
unit=vantryfilter.service
uses_unit=false
system_units=(vantryfilter.service vantryfilter-stopped.service)
uses_system_service=false
system_service_was=inactive
pids=()

listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# Waits up to 15 seconds for HOST PORT to accept connections.
wait_for_port() {
  for _ in $(seq 150); do
    listening "$1" "$2" && return 0
    sleep 0.1
  done
  return 1
}

# Stops one process and waits for it to end; one still there after ten seconds is killed.
stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Latest first: the application stops the filter it runs when it gets SIGTERM, and it needs the
# virtual screen until it has ended.
stop_all() {
  for ((at = ${#pids[@]} - 1; at >= 0; at--)); do
    stop "${pids[at]}"
  done
  if $uses_unit; then systemctl --user stop "$unit" 2>/dev/null || true; fi
  if $uses_system_service; then
    # Stopped, the filter takes its rules away; an installed package's service comes back.
    systemctl stop "${system_units[0]}" || true
    for system_unit in "${system_units[@]}"; do rm -f "/run/systemd/system/$system_unit"; done
    systemctl daemon-reload || true
    if [[ $system_service_was == active ]]; then systemctl start "${system_units[0]}" || true; fi
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

for address in "$proxy_host $proxy_port" "127.0.0.1 $relay_port"; do
  if listening $address; then
    echo "run.sh: ${address/ /:} is already in use; is Vantrykey already running?" >&2
    exit 1
  fi
done

# The relay: the configured one, else a local one on loopback with a development certificate.
if [[ -z "${VANTRY_RELAY_URL:-}" ]]; then
  certs=$state/dev-relay
  if ! openssl x509 -checkend 3600 -noout -in "$certs/server.pem" >/dev/null 2>&1; then
    bash tools/relay/make-dev-certs.sh "$certs"
  fi
  "$build/tools/relay/vantry-relay" --cert "$certs/server.pem" --key "$certs/server-key.pem" \
    --port "$relay_port" > "$state/relay.log" 2>&1 &
  pids+=("$!")
  if ! wait_for_port 127.0.0.1 "$relay_port"; then
    echo "run.sh: the local relay did not start; see $state/relay.log" >&2
    exit 1
  fi
  export VANTRY_RELAY_URL=https://127.0.0.1:$relay_port VANTRY_RELAY_CA=$certs/ca.pem
fi

# As root, the filter judges every connection of the machine, reading the store the application
# writes: the system unit of the package, running this build's filter (a runtime unit, gone at
# the next boot, in place of an installed package's until this script ends), else a process of
# this script where systemd does not run.
filter_program=$build/VantryFilter/VantryFilter
if ((EUID == 0)); then
  if [[ -d /run/systemd/system ]]; then
    system_service_was=$(systemctl is-active "${system_units[0]}" || true)
    uses_system_service=true
    for system_unit in "${system_units[@]}"; do
      sed -E -e "s#^(ExecStart=|ConditionPathExists=)/[^ ]*/VantryFilter#\1$filter_program#" \
        -e "s#^Environment=VANTRY_STORE_DIR=.*#Environment=VANTRY_STORE_DIR=$state#" \
        "$build/packaging/$system_unit" > "/run/systemd/system/$system_unit"
    done
    systemctl daemon-reload
    # Started once its rules are loaded.
    if ! systemctl restart "${system_units[0]}"; then
      echo "run.sh: the filter's system service did not start; see" \
        "systemctl status ${system_units[0]}" >&2
      exit 1
    fi
    flow_source_note="Every connection of this machine is judged, plain curl https://example.com/
too: the filter runs as the system service ${system_units[0]} (netfilter flow source;
systemctl status ${system_units[0]})."
  else
    "$filter_program" --flow-source netfilter > "$state/filter.log" 2>&1 &
    pids+=("$!")
    for _ in $(seq 150); do
      grep -qs "netfilter rules loaded" "$state/filter.log" && break
      if ! kill -0 "${pids[-1]}" 2>/dev/null; then
        echo "run.sh: the filter did not start; see $state/filter.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    flow_source_note="Every connection of this machine is judged, plain curl https://example.com/
too: systemd does not run here, so the filter runs as a root process of run.sh (netfilter flow
source; log in $state/filter.log)."
  fi
else
  flow_source_note="Only programs set to use the proxy on $proxy are judged: the filter runs as
the application's proxy (not root; run with sudo to judge every program, or install the package)."
fi
echo "$flow_source_note"

# The application runs the filter's proxy as its companion: a systemd user service where a user
# instance runs, else a child process of the application.
export VANTRY_FILTER_PROGRAM=$filter_program
export VANTRY_FILTER_ARGUMENTS="--listen 127.0.0.1:1080${filter_options[*]:+ ${filter_options[*]}}"
if systemctl --user show-environment >/dev/null 2>&1; then
  units=${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user
  mkdir -p "$units"
  cat > "$units/$unit" <<UNIT
[Unit]
Description=Vantrykey filter (local proxy on $proxy)

[Service]
ExecStart=$VANTRY_FILTER_PROGRAM ${VANTRY_FILTER_ARGUMENTS//%/%%}
Environment=VANTRY_STORE_DIR=$state
Environment=VANTRY_FILTER_VERSION=$(sed -n 's/^project(Vantrykey VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
Restart=on-failure
UNIT
  systemctl --user daemon-reload
  uses_unit=true
fi

# A desktop to show the tray item on; without one, a virtual screen where the panel window opens.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 3> "$state/xvfb.display" > "$state/xvfb.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do [[ -s $state/xvfb.display ]] && break; sleep 0.1; done
  DISPLAY=:$(tr -d '[:space:]' < "$state/xvfb.display")
  export DISPLAY
  echo "No desktop found: the application runs on the virtual screen $DISPLAY."
fi

"$build/Vantrykey/vantrykey" > "$state/vantrykey.log" 2>&1 &
app=$!
pids+=("$app")
if ! wait_for_port "$proxy_host" "$proxy_port"; then
  where=$state/vantrykey.log
  if $uses_unit; then where+=" and journalctl --user -u $unit"; fi
  echo "run.sh: the filter's proxy did not start; see $where" >&2
  exit 1
fi

phone="$build/tools/phone/vantry-phone --relay $VANTRY_RELAY_URL${VANTRY_RELAY_CA:+ --ca $VANTRY_RELAY_CA}"
vantryctl=$build/tools/vantryctl/vantryctl
fetch="curl --socks5-hostname $proxy -sS -o /dev/null -w '%{http_code}\\n' https://example.com/"
cat <<TEXT

Vantrykey is running. Logs: $state/*.log and journalctl SUBSYSTEM=com.korvane.vantrykey
$flow_source_note

Browse through the filter (its SOCKS 5 and HTTP CONNECT proxy):
  curl --socks5-hostname $proxy https://example.com/
  curl --proxy http://$proxy https://example.com/
  chromium --proxy-server=socks5://$proxy
Check that a site loads (prints 200):
  $fetch
(Without a network, see the README's walkthrough: a local site and the filter's --connect-to.)

Block a site: open the panel (click the padlock in the tray, or the Vantrykey window where the
desktop has no tray), type example.com under BLOCKED SITES and press Add. For curl, also switch on
"Also block agents and command-line tools".
  What the filter sees:      $vantryctl state
  What it does with a site:  $vantryctl judge example.com

Pair the phone simulator: in the panel's menu (the button beside VANTRYKEY) choose "Pair iPhone…",
press "Copy Pairing Link" in the pairing window, then paste it here:
  $phone pair 'vantry://pair?…'
Lock with the phone:   $phone lock
See the site refused:  $fetch
Unlock with the tag:   $phone unlock

$login_note

Press Ctrl-C to stop everything.
TEXT
interrupted=false
trap 'interrupted=true' INT TERM
status=0
wait "$app" || status=$?
if $interrupted; then
  echo "run.sh: stopping everything."
  exit 130
fi
echo "run.sh: the application ended (status $status); stopping the rest."
exit "$status"
