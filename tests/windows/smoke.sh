#!/usr/bin/env bash
# Smoke test of the Windows server: tarvolin-server.exe under wine answers
# /api/status on 127.0.0.1:3000, takes an ffmpeg publish on 127.0.0.1:1935 and
# forwards it to nginx-rtmp on loopback (which records what arrives).
set -euo pipefail
build="$(cd "${1:?Windows build folder}" && pwd)"
exe="$build/server/tarvolin-server.exe"
[ -f "$exe" ] || { echo "smoke: $exe is missing"; exit 1; }
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/tarvolin-win-smoke.XXXXXX)"
server_pid="" nginx_pid="" ffmpeg_pid=""
cleanup() {
  for pid in $ffmpeg_pid $server_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $ffmpeg_pid $server_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  WINEPREFIX="$build/wineprefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "smoke: FAILED: $*"; echo "--- server output"; cat "$work/server.log" || true; exit 1; }

# Another test may still be letting go of the fixed ports: wait up to a minute.
for port in 3000 1935; do
  for _ in $(seq 1 60); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || continue 2
    sleep 1
  done
  fail "port $port is taken"
done

# nginx-rtmp on a free loopback port, recording the "live" application.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs" "$work/nginx/rec"
# nginx workers run as an unprivileged user when started by root.
chmod 755 "$work" "$work/nginx"; chmod 777 "$work/nginx/rec"
cat > "$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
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

# The server's settings in the prefix's own APPDATA: forward to that nginx.
roaming=$(ls -d "$build"/wineprefix/drive_c/users/*/AppData/Roaming | grep -v /Public/ | head -1)
[ -d "$roaming" ] || fail "no APPDATA folder in the wine prefix"
mkdir -p "$roaming/Tarvolin"
printf '{"use_custom_rtmp": true, "custom_rtmp_server": "rtmp://127.0.0.1:%s/live", "custom_stream_key": "smoke_key"}' \
  "$nginx_port" > "$roaming/Tarvolin/tarvolin_config.json"

"$here/wine-run.sh" "$exe" > "$work/server.log" 2>&1 &
server_pid=$!

status=""
for _ in $(seq 1 150); do
  status=$(curl -sf --max-time 2 http://127.0.0.1:3000/api/status || true)
  [ -n "$status" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended early"
  sleep 0.2
done
[ -n "$status" ] || fail "no answer on http://127.0.0.1:3000/api/status"
echo "smoke: /api/status answered: ${status:0:120}"

ffmpeg -hide_banner -nostdin -loglevel warning -re -f lavfi -i testsrc2=size=640x360:rate=30 \
  -re -f lavfi -i sine=frequency=440:sample_rate=48000 -t 8 -map 0:v -map 1:a \
  -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k \
  -f flv rtmp://127.0.0.1:1935/live/obs_key > "$work/ffmpeg.log" 2>&1 &
ffmpeg_pid=$!
wait "$ffmpeg_pid" || { cat "$work/ffmpeg.log"; fail "ffmpeg could not publish"; }
ffmpeg_pid=""

recording="$work/nginx/rec/smoke_key.flv"
for _ in $(seq 1 100); do
  [ -s "$recording" ] && [ "$(stat -c %s "$recording")" -gt 100000 ] && break
  sleep 0.2
done
[ -s "$recording" ] || fail "nothing reached nginx-rtmp"
# Ctrl+C (SIGINT reaches the program as a console control event) stops the
# server in order; that also lets nginx close the recording.
kill -INT "$server_pid"
for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$server_pid" 2>/dev/null && fail "Ctrl+C did not stop the server"
wait "$server_pid" 2>/dev/null || true; server_pid=""
grep -q "Tarvolin server stopped" "$work/server.log" || fail "no orderly stop after Ctrl+C"
sleep 1
frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$recording" || echo 0)
echo "smoke: nginx-rtmp recorded $(stat -c %s "$recording") bytes, ${frames} video frames"
[ "${frames:-0}" -ge 60 ] || fail "too few video frames forwarded (${frames})"
echo "--- server console"; head -20 "$work/server.log"
echo "smoke: passed"
