#!/usr/bin/env bash
# Smoke test of the server binary of a build folder: tarvolin-server.exe under
# wine (the Windows build) or tarvolin-server (the Linux build, for the same
# figures). It answers /api/status on 127.0.0.1:3000, takes ffmpeg publishes
# on 127.0.0.1:1935 and forwards them to nginx-rtmp on loopback (which
# records what arrives): over rtmp://, then over rtmps:// through stunnel
# with a test authority trusted by this run only (the wine prefix's root
# store, or SSL_CERT_FILE on Linux); then it must refuse a self-signed
# certificate and one for another host name, with the reasons in the status,
# and nothing may reach nginx.
set -euo pipefail
build="$(cd "${1:?build folder}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
if [ -f "$build/server/tarvolin-server.exe" ]; then
  platform=windows exe="$build/server/tarvolin-server.exe"
elif [ -x "$build/server/tarvolin-server" ]; then
  platform=linux exe="$build/server/tarvolin-server"
else
  echo "smoke: no server binary in $build/server"; exit 1
fi
work="$(mktemp -d /tmp/tarvolin-smoke.XXXXXX)"
server_pid="" nginx_pid="" ffmpeg_pid="" stunnel_pid="" trusted=""
cleanup() {
  for pid in $ffmpeg_pid $server_pid $stunnel_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $ffmpeg_pid $server_pid $stunnel_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$trusted" ]; then "$here/wine-run.sh" "$build/tests/windows/trust_test_ca.exe" remove "$trusted" || true; fi
  if [ "$platform" = windows ]; then WINEPREFIX="$build/wineprefix" wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "smoke ($platform): FAILED: $*"; echo "--- server output"; cat "$work/server.log" || true; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

# Another test may still be letting go of the fixed ports: wait up to a minute.
for port in 3000 1935; do
  for _ in $(seq 1 60); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || continue 2
    sleep 1
  done
  fail "port $port is taken"
done

# nginx-rtmp on a free loopback port, recording the "live" application; its
# info log names every connection it accepts.
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/rec"
# nginx workers run as an unprivileged user when started by root.
chmod 755 "$work" "$work/nginx"; chmod 777 "$work/nginx/rec"
cat > "$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log info;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:$nginx_port;
    application live { live on; record all; record_path $work/nginx/rec; }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx/" -e "$work/nginx/logs/early.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
nginx_connections() { grep -c "client connected" "$work/nginx/logs/error.log" || true; }

# stunnel in front of nginx: the test authority's certificate for localhost,
# a self-signed one and one for another host name.
certs="$work/certs"
bash "$here/../support/make-test-certs.sh" "$certs"
good_port=$(free_port) self_port=$(free_port) other_port=$(free_port)
{
  echo "foreground = yes"
  echo "pid ="
  for service in "good $good_port server.pem" "self $self_port self-signed.pem" "other $other_port other-host.pem"; do
    set -- $service
    printf '[%s]\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\ncert = %s\nkey = %s\n' \
      "$1" "$2" "$nginx_port" "$certs/$3" "$certs/server.key"
  done
} > "$work/stunnel.conf"
stunnel4 "$work/stunnel.conf" > "$work/stunnel.log" 2>&1 &
stunnel_pid=$!

# The server's settings in its APPDATA: forward to that nginx.
if [ "$platform" = windows ]; then
  appdata=$(ls -d "$build"/wineprefix/drive_c/users/*/AppData/Roaming | grep -v /Public/ | head -1)
  [ -d "$appdata" ] || fail "no APPDATA folder in the wine prefix"
  "$here/wine-run.sh" "$build/tests/windows/trust_test_ca.exe" "Z:${certs//\//\\}\\ca.pem" || fail "cannot trust the test authority"
  trusted="Z:${certs//\//\\}\\ca.pem"
else
  appdata="$work/appdata"
fi
mkdir -p "$appdata/Tarvolin"
printf '{"use_custom_rtmp": true, "custom_rtmp_server": "rtmp://127.0.0.1:%s/live", "custom_stream_key": "smoke_key"}' \
  "$nginx_port" > "$appdata/Tarvolin/tarvolin_config.json"

if [ "$platform" = windows ]; then
  "$here/wine-run.sh" "$exe" > "$work/server.log" 2>&1 &
else
  APPDATA="$appdata" SSL_CERT_FILE="$certs/ca.pem" "$exe" > "$work/server.log" 2>&1 &
fi
server_pid=$!

status=""
for _ in $(seq 1 150); do
  status=$(curl -sf --max-time 2 http://127.0.0.1:3000/api/status || true)
  [ -n "$status" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended early"
  sleep 0.2
done
[ -n "$status" ] || fail "no answer on http://127.0.0.1:3000/api/status"
echo "smoke ($platform): /api/status answered: ${status:0:120}"

# Publishes as OBS would, for $1 seconds, in the background.
publish() {
  ffmpeg -hide_banner -nostdin -loglevel warning -re -f lavfi -i testsrc2=size=640x360:rate=30 \
    -re -f lavfi -i sine=frequency=440:sample_rate=48000 -t "$1" -map 0:v -map 1:a \
    -c:v libx264 -preset veryfast -g 120 -pix_fmt yuv420p -c:a aac -b:a 128k \
    -f flv rtmp://127.0.0.1:1935/live/obs_key > "$work/ffmpeg.log" 2>&1 &
  ffmpeg_pid=$!
}
end_publish() {
  wait "$ffmpeg_pid" || { cat "$work/ffmpeg.log"; fail "ffmpeg could not publish"; }
  ffmpeg_pid=""
}
forward_to() {
  curl -sf --max-time 5 -H 'Content-Type: application/json' \
    -d "{\"use_custom_rtmp\": true, \"custom_server\": \"$1\", \"custom_stream_key\": \"$2\"}" \
    http://127.0.0.1:3000/api/forward_target > /dev/null || fail "cannot set the forward target $1"
}
video_frames() {
  ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" || echo 0
}
# Waits until nginx has let go of a recording (it stops growing).
settled() {
  local last=-1 size
  for _ in $(seq 1 50); do
    size=$(stat -c %s "$1" 2>/dev/null || echo 0)
    [ "$size" = "$last" ] && return 0
    last=$size; sleep 0.2
  done
}

# 1. rtmp://
publish 8
end_publish
recording="$work/nginx/rec/smoke_key.flv"
for _ in $(seq 1 100); do
  [ -s "$recording" ] && [ "$(stat -c %s "$recording")" -gt 100000 ] && break
  sleep 0.2
done
[ -s "$recording" ] || fail "nothing reached nginx-rtmp"

# 2. rtmps:// through the system's store; the time to publish runs from the
# publisher's start to the first bytes nginx records.
forward_to "rtmps://localhost:$good_port/live" smoke_tls
tls_recording="$work/nginx/rec/smoke_tls.flv"
start=$(now)
publish 8
for _ in $(seq 1 400); do
  [ -s "$tls_recording" ] && break
  sleep 0.05
done
first_bytes=$(now)
end_publish
[ -s "$tls_recording" ] || fail "nothing reached nginx-rtmp over rtmps://"
settled "$tls_recording"
tls_frames=$(video_frames "$tls_recording")
echo "smoke ($platform): rtmps:// nginx-rtmp recorded $(stat -c %s "$tls_recording") bytes, ${tls_frames} video frames;" \
  "time to publish $(python3 -c "print(f'{$first_bytes - $start:.2f}')") s"
[ "${tls_frames:-0}" -ge 150 ] || fail "too few video frames forwarded over rtmps:// (${tls_frames})"

# 3. Refused: a self-signed certificate and one for another host name.
# (nginx's log names the connections of the publishes above.)
[ "$(nginx_connections)" -ge 2 ] || fail "nginx's log names no connection: the check below would prove nothing"
verify_failed="certificate verify failed (SSL routines)"
for refused in "self $self_port" "other $other_port"; do
  set -- $refused
  before=$(nginx_connections)
  forward_to "rtmps://localhost:$2/live" "smoke_$1"
  publish 5
  reason=""
  for _ in $(seq 1 100); do
    reason=$(curl -sf --max-time 2 http://127.0.0.1:3000/api/status |
      python3 -c 'import json,sys; print(json.load(sys.stdin).get("last_connection_error") or "")' || true)
    [ -n "$reason" ] && break
    sleep 0.1
  done
  end_publish
  [ "$reason" = "$verify_failed" ] || fail "rtmps:// to the '$1' certificate: last_connection_error is '$reason'"
  grep -q "Failed to connect: $verify_failed" "$work/server.log" || fail "no log line for the '$1' certificate"
  [ "$(nginx_connections)" = "$before" ] || fail "a connection reached nginx through the '$1' certificate"
  [ ! -e "$work/nginx/rec/smoke_$1.flv" ] || fail "nginx recorded through the '$1' certificate"
  echo "smoke ($platform): rtmps:// to the '$1' certificate refused: $reason"
done

# Ctrl+C (on Windows SIGINT reaches the program as a console control event)
# stops the server in order; that also lets nginx close the recording.
kill -INT "$server_pid"
for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$server_pid" 2>/dev/null && fail "Ctrl+C did not stop the server"
wait "$server_pid" 2>/dev/null || true; server_pid=""
grep -q "Tarvolin server stopped" "$work/server.log" || fail "no orderly stop after Ctrl+C"
sleep 1
frames=$(video_frames "$recording")
echo "smoke ($platform): rtmp:// nginx-rtmp recorded $(stat -c %s "$recording") bytes, ${frames} video frames"
[ "${frames:-0}" -ge 60 ] || fail "too few video frames forwarded (${frames})"
echo "--- server console"; head -20 "$work/server.log"
echo "smoke ($platform): passed"
