#!/usr/bin/env bash
# The main job: installs what is needed, builds, and starts the whole system on this machine:
# the filter as the local proxy (its store in the user's state directory), the application with
# its tray item and panel, and, unless VANTRY_RELAY_URL names a relay, the local relay with a
# development certificate made at first run. Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build/default

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --parallel "$(nproc)"

state=${XDG_STATE_HOME:-$HOME/.local/state}/vantrykey
export VANTRY_STORE_DIR=$state
mkdir -p "$state"
proxy_port=1080
relay_port=8443
unit=vantryfilter.service
uses_unit=false
pids=()

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to 15 seconds for a port on 127.0.0.1 to accept connections.
wait_for_port() {
  for _ in $(seq 150); do
    listening "$1" && return 0
    sleep 0.1
  done
  return 1
}

# The application does not end its filter child on a signal, so its children go first.
stop_all() {
  for pid in "${pids[@]}"; do
    kill $(ps -o pid= --ppid "$pid" 2>/dev/null) 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  if $uses_unit; then systemctl --user stop "$unit" 2>/dev/null || true; fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

for port in $proxy_port $relay_port; do
  if listening "$port"; then
    echo "run.sh: 127.0.0.1:$port is already in use; is Vantrykey already running?" >&2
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
  pids+=($!)
  if ! wait_for_port "$relay_port"; then
    echo "run.sh: the local relay did not start; see $state/relay.log" >&2
    exit 1
  fi
  export VANTRY_RELAY_URL=https://127.0.0.1:$relay_port VANTRY_RELAY_CA=$certs/ca.pem
fi

# The filter runs as the application's companion: a systemd user service where a user instance
# runs, else a child process of the application.
export VANTRY_FILTER_PROGRAM=$build/VantryFilter/VantryFilter
export VANTRY_FILTER_ARGUMENTS="--listen 127.0.0.1:$proxy_port"
if systemctl --user show-environment >/dev/null 2>&1; then
  units=${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user
  mkdir -p "$units"
  cat > "$units/$unit" <<UNIT
[Unit]
Description=Vantrykey filter (local proxy on 127.0.0.1:$proxy_port)

[Service]
ExecStart=$VANTRY_FILTER_PROGRAM $VANTRY_FILTER_ARGUMENTS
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
  pids+=($!)
  for _ in $(seq 100); do [[ -s $state/xvfb.display ]] && break; sleep 0.1; done
  export DISPLAY=:$(tr -d '[:space:]' < "$state/xvfb.display")
  echo "No desktop found: the application runs on the virtual screen $DISPLAY."
fi

"$build/Vantrykey/vantrykey" > "$state/vantrykey.log" 2>&1 &
app=$!
pids+=($app)
if ! wait_for_port "$proxy_port"; then
  echo "run.sh: the filter's proxy did not start; see $state/vantrykey.log" >&2
  exit 1
fi

phone="$build/tools/phone/vantry-phone --relay $VANTRY_RELAY_URL${VANTRY_RELAY_CA:+ --ca $VANTRY_RELAY_CA}"
cat <<TEXT

Vantrykey is running. Logs: $state/*.log and journalctl SUBSYSTEM=com.korvane.vantrykey

Browse through the filter (its SOCKS 5 and HTTP CONNECT proxy):
  curl --socks5-hostname 127.0.0.1:$proxy_port https://example.com/
  curl --proxy http://127.0.0.1:$proxy_port https://example.com/
  chromium --proxy-server=socks5://127.0.0.1:$proxy_port

Block a site: open the panel (click the padlock in the tray, or the Vantrykey window where the
desktop has no tray), type example.com under BLOCKED SITES and press Add. For curl, also switch on
"Also block agents and command-line tools".
  What the filter sees: $build/tools/vantryctl/vantryctl state

Pair the phone simulator: in the panel's menu (the button beside VANTRYKEY) choose "Pair iPhone…",
press "Copy Pairing Link" in the pairing window, then paste it here:
  $phone pair 'vantry://pair?…'
Lock with the phone:   $phone lock
See the site refused:  curl --socks5-hostname 127.0.0.1:$proxy_port https://example.com/
Unlock with the tag:   $phone unlock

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
