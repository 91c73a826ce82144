# Sourced by the benchmark scripts that run the service: makes a fresh working
# folder DIR (with models/ and a zolt.env that turns debug lines on) and, on
# exit, stops the service whose process id is in PID and removes DIR unless
# KEEP is set.
#   . "$(dirname "$0")/bench_dir.sh" NAME      (DIR = /tmp/NAME-XXXXXX)
DIR=$(mktemp -d "/tmp/$1-XXXXXX")
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $DIR" >&2; else rm -rf "$DIR"; fi
}
trap cleanup EXIT
mkdir -p "$DIR/models"
printf 'TARSKDEBUG=1\n' > "$DIR/zolt.env"
