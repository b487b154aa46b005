#!/usr/bin/env bash
# The main job: installs what is needed, builds, and starts the whole system on this machine:
# the filter as the local proxy (its store in the user's state directory), the application with
# its tray item and panel, and, unless VANTRY_RELAY_URL names a relay, the local relay with a
# fresh development certificate. Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/default

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --parallel "$(nproc)"

state=${XDG_STATE_HOME:-$HOME/.local/state}/vantrykey
export VANTRY_STORE_DIR=$state
mkdir -p "$state"
proxy=127.0.0.1:1080
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

# The relay: the configured one, else a local one on loopback.
if [[ -z "${VANTRY_RELAY_URL:-}" ]]; then
  certs=$state/dev-relay
  bash tools/relay/make-dev-certs.sh "$certs"
  "$build/tools/relay/vantry-relay" --cert "$certs/server.pem" --key "$certs/server-key.pem" \
    --port 8443 > "$state/relay.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q "listening on" "$state/relay.log" && break; sleep 0.1; done
  export VANTRY_RELAY_URL=https://127.0.0.1:8443 VANTRY_RELAY_CA=$certs/ca.pem
fi

# The filter runs as the application's companion: a systemd user service where a user instance
# runs, else a child process of the application.
export VANTRY_FILTER_PROGRAM=$build/VantryFilter/VantryFilter
export VANTRY_FILTER_ARGUMENTS="--listen $proxy"
if systemctl --user show-environment >/dev/null 2>&1; then
  units=${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user
  mkdir -p "$units"
  cat > "$units/vantryfilter.service" <<UNIT
[Unit]
Description=Vantrykey filter (local proxy on $proxy)

[Service]
ExecStart=$VANTRY_FILTER_PROGRAM --listen $proxy
Environment=VANTRY_STORE_DIR=$state
Environment=VANTRY_FILTER_VERSION=$(sed -n 's/^project(Vantrykey VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
Restart=on-failure
UNIT
  systemctl --user daemon-reload
fi

# A desktop to show the tray item on; without one, a virtual screen where the panel window opens.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  Xvfb :77 -screen 0 1280x1024x24 > "$state/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=:77
  sleep 1
  echo "No desktop found: the panel runs on the virtual screen $DISPLAY."
fi

"$build/Vantrykey/vantrykey" > "$state/vantrykey.log" 2>&1 &
pids+=($!)

phone="$build/tools/phone/vantry-phone --relay $VANTRY_RELAY_URL ${VANTRY_RELAY_CA:+--ca $VANTRY_RELAY_CA} --dir $state/phone"
ctl="$build/tools/vantryctl/vantryctl"
cat <<TEXT

Vantrykey is running (logs in $state).

Browse through the filter:
  curl --proxy socks5h://$proxy https://example.com/ -sI      # or an HTTP CONNECT proxy:
  curl --proxy http://$proxy https://example.com/ -sI
  chromium --proxy-server=socks5://$proxy                      # a browser, through the proxy
Block a site: add it in the panel (tray padlock, or the Vantrykey window), e.g. example.com.
  The state as the filter sees it: $ctl status

Pair the phone simulator: in the panel's "More" menu (or the card) choose "Pair iPhone…",
press "Copy Pairing Link" in the pairing window, then:
  $phone pair 'PASTE-THE-LINK'
Lock with the phone:    $phone lock        (or the panel's Lock button)
The blocked site is now refused:  curl --proxy socks5h://$proxy https://example.com/ -sI
Unlock with the tag:    $phone unlock

Press Ctrl-C to stop everything.
TEXT
wait "${pids[-1]}"
