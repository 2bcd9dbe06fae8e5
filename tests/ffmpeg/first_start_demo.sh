#!/usr/bin/env bash
# A first start of the real program, by hand: builds Sendefang with the two
# FFmpeg settings pointing at a loopback HTTPS server, installs it, and starts
# it twice under Xvfb with a PATH that holds no ffmpeg. The program trusts only
# the system's store, so the test CA is bind-mounted over the system bundle in
# a private mount namespace (root only; nothing outside the namespace changes).
# Afterwards the build directory is configured back to the default settings.
#
#   tests/ffmpeg/first_start_demo.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/sendefang-first-start-XXXXXX)
port=${PORT:-48443}
echo "work folder: $work"

# A throwaway CA and a server certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Demo CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > "$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 1 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" > "$work/trust.pem"

# The archive: a copy of the system's ffmpeg, executable.
python3 - "$work/FFMPEG.zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for d in ("FFmpeg/", "FFmpeg/bin/"):
        i = zipfile.ZipInfo(d); i.external_attr = (0o40755 << 16) | 0x10; z.writestr(i, "")
    i = zipfile.ZipInfo("FFmpeg/bin/ffmpeg"); i.external_attr = 0o100755 << 16; i.create_system = 3
    i.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(i, open("/usr/bin/ffmpeg", "rb").read())
EOF
digest=$(sha256sum "$work/FFMPEG.zip" | cut -d' ' -f1)
echo "archive digest: $digest"

# The server answers after 3 s so the dialog can be seen; it logs each request.
python3 - "$work" "$port" <<'EOF' &
import http.server, ssl, sys, time
work, port = sys.argv[1], int(sys.argv[2])
body = open(work + "/FFMPEG.zip", "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(work + "/requests.log", "a") as log:
            log.write(self.requestline + " | " + " ".join(f"{k}: {v};" for k, v in self.headers.items()) + "\n")
        time.sleep(3)
        if self.path != "/Kistwerk/FFMPEG.zip":
            self.send_error(404); return
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", port), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(work + "/server.pem", work + "/server.key")
s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
EOF
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true' EXIT
sleep 1
kill -0 $server_pid  # still serving

url="https://127.0.0.1:$port/Kistwerk/FFMPEG.zip"
cmake "$build" -DSENDEFANG_FFMPEG_URL="$url" -DSENDEFANG_FFMPEG_SHA256="$digest" > /dev/null
cmake --build "$build" --target sendefang -j2 | grep -E "Building|Linking" || true
cmake --install "$build" --prefix "$work/dist" > /dev/null
mkdir -p "$work/empty"

# One start: waits for the main window, looks for the dialog meanwhile, closes.
start() {
  local shot=$1
  unshare -m bash -c '
    mount --bind "$0/trust.pem" /etc/ssl/certs/ca-certificates.crt
    xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "
      env PATH=$0/empty $0/dist/Sendefang/sendefang &
      pid=\$!
      dialog=no
      for i in \$(seq 1 200); do
        if [ \$dialog = no ] && xdotool search --onlyvisible --name \"FFmpeg einrichten\" >/dev/null 2>&1; then
          dialog=yes; sleep 1; import -window root $1
        fi
        if xdotool search --onlyvisible --name \"^Sendefang\$\" >/dev/null 2>&1; then break; fi
        sleep 0.1
      done
      echo \"  progress dialog seen: \$dialog\"
      xdotool search --onlyvisible --name \"^Sendefang\$\" >/dev/null 2>&1 && echo \"  main window open\"
      kill \$pid; wait \$pid 2>/dev/null || true
    "' "$work" "$shot"
}

echo "first start:"
start "$work/first-start-dialog.png"
ls -la "$work/dist/ffmpeg_bin" "$work/dist/ffmpeg_bin/FFmpeg/bin"
echo "requests so far: $(wc -l < "$work/requests.log")"; cat "$work/requests.log"
"$work/dist/ffmpeg_bin/FFmpeg/bin/ffmpeg" -hide_banner -loglevel error -f lavfi -i sine=d=1 -c:a libmp3lame \
  -b:a 128k -f mp3 -y "$work/check.mp3" && echo "fetched ffmpeg converts: $(stat -c %s "$work/check.mp3") bytes"

echo "second start:"
start "$work/second-start.png"
echo "requests so far: $(wc -l < "$work/requests.log")"

cmake "$build" -DSENDEFANG_FFMPEG_URL=https://download.sendefang.de/Kistwerk/FFMPEG.zip -DSENDEFANG_FFMPEG_SHA256= > /dev/null
cmake --build "$build" --target sendefang -j2 > /dev/null
echo "build folder back on the default settings; screenshots in $work"
