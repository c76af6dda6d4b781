#!/usr/bin/env bash
# Takes the pictures of the settings window that the README shows, on a virtual X display:
# resources/screenshot.png, a healthy relay (its defaults, with Orvane and both devices
# listening on this machine and some traffic passed), resources/screenshot-failing.png, the
# same relay with device 1's host misspelt and device 2's listen port held by another program,
# and resources/screenshot-monitor.png, the healthy relay's traffic monitor, opened with Ctrl+T,
# while varied traffic passes (a bundle, a reply, datagrams it drops).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${TANDREL_SCREENSHOT_DISPLAY:-}" ]]; then
  scripts/install-deps.sh screenshot
  cmake --preset default >/dev/null
  cmake --build --preset default -j 2 --target tandrel
  # Run again inside a virtual display of its own; -a picks a free display number.
  exec env TANDREL_SCREENSHOT_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x900x24" "$0" "$@"
fi

healthy=${1:-resources/screenshot.png}
failing=${2:-resources/screenshot-failing.png}
monitor=${3:-resources/screenshot-monitor.png}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Sockets that hold UDP ports on 127.0.0.1 and read what comes, for as long as the script runs.
hold() {
  python3 -c '
import socket, sys
sockets = []
for port in sys.argv[1:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", int(port)))
    sockets.append(s)
print("held", flush=True)
import select
while True:
    for s in select.select(sockets, [], [])[0]:
        s.recv(65536)
' "$@" > "$work/held" &
  pids+=($!)
  until grep -q held "$work/held" 2>/dev/null; do sleep 0.05; done
}

# Traffic into the relay's three listen ports, 20 rounds a second for 3 s, so that the picture
# shows counters and lit lights.
traffic() {
  python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for n in range(60):
    s.sendto(b"/cue/go\x00,i\x00\x00" + n.to_bytes(4, "big"), ("127.0.0.1", 5001))
    s.sendto(b"/fader/1\x00\x00\x00\x00,f\x00\x00?\x00\x00\x00", ("127.0.0.1", 5010))
    if n % 2 == 0:
        s.sendto(b"/meter\x00\x00,i\x00\x00\x00\x00\x00\x01", ("127.0.0.1", 5020))
    time.sleep(0.05)
' &
  pids+=($!)
}

# What a technician looks at in the monitor: cues and a bundle from Orvane, replies from the
# devices, and what the relay drops (a double, text that is not ASCII), 10 rounds a second for
# 3 s.
variedTraffic() {
  python3 -c '
import socket, struct, time
def text(t):
    b = t.encode("latin-1") + b"\x00"
    return b + b"\x00" * (-len(b) % 4)
def message(address, tags, *values):
    return text(address) + text("," + tags) + b"".join(values)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for n in range(30):
    s.sendto(message("/cue/go", "i", struct.pack(">i", 100 + n)), ("127.0.0.1", 5001))
    s.sendto(message("/fader/1", "f", struct.pack(">f", n / 30)), ("127.0.0.1", 5001))
    if n % 5 == 0:
        element = message("/light/7", "is", struct.pack(">i", n), text("warm"))
        s.sendto(text("#bundle") + struct.pack(">II", 0, 1) + struct.pack(">i", len(element)) + element, ("127.0.0.1", 5001))
    s.sendto(message("/device/1/ok", "i", struct.pack(">i", 1)), ("127.0.0.1", 5010))
    if n % 3 == 0:
        s.sendto(message("/meter", "d", struct.pack(">d", 0.25)), ("127.0.0.1", 5020))
    if n % 7 == 0:
        s.sendto(message("/label", "s", text("caf\xe9")), ("127.0.0.1", 5010))
    time.sleep(0.1)
' &
  pids+=($!)
}

# Starts the relay on a settings folder of its own, waits (at most 20 s) for its window, passes
# some traffic, then takes the picture.
picture() {
  local output=$1 store=$2
  XDG_CONFIG_HOME="$store" build/default/tandrel 2>/dev/null &
  local relay=$!
  for _ in $(seq 200); do
    if xwininfo -name Tandrel 2>/dev/null | grep -q 'IsViewable'; then
      break
    fi
    sleep 0.1
  done
  traffic
  # The picture is taken while the traffic passes.
  sleep 2
  import -window Tandrel "$output"
  kill -TERM "$relay"
  wait "$relay"
  echo "screenshot: wrote $output" >&2
}

# Waits (at most 20 s) until the window of that name is on the screen.
awaitWindow() {
  for _ in $(seq 200); do
    if xwininfo -name "$1" 2>/dev/null | grep -q 'IsViewable'; then
      return
    fi
    sleep 0.1
  done
}

# Starts the relay, opens its traffic monitor with the shortcut, passes varied traffic, then
# takes the monitor's picture.
monitorPicture() {
  local output=$1 store=$2
  XDG_CONFIG_HOME="$store" build/default/tandrel 2>/dev/null &
  local relay=$!
  awaitWindow Tandrel
  xdotool search --name '^Tandrel$' windowfocus --sync key ctrl+t
  awaitWindow 'Tandrel Traffic'
  variedTraffic
  sleep 3.3
  import -window 'Tandrel Traffic' "$output"
  kill -TERM "$relay"
  wait "$relay"
  echo "screenshot: wrote $output" >&2
}

# Orvane and both devices, on this machine at the default ports.
hold 5000 5011 5021
mkdir -p "$work/healthy"
picture "$healthy" "$work/healthy"
monitorPicture "$monitor" "$work/healthy"

# Device 1's host misspelt; another program holds device 2's listen port.
hold 5020
mkdir -p "$work/failing/tandrel"
printf 'device1Host=mixer.shwo\n' > "$work/failing/tandrel/tandrel.conf"
picture "$failing" "$work/failing"
