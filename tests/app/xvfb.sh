# Sourced by the window tests that run on an X server of their own.
#
# wait_for COMMAND... runs the command until it succeeds, every 0.1 s, up to
# wait_seconds (10 unless set); its status says whether it did.
wait_for() {
  local tries=$((${wait_seconds:-10} * 10))
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# start_xvfb FOLDER WIDTH HEIGHT starts Xvfb, sets xvfb_pid and exports
# DISPLAY; the caller's `fail` reports a server that does not start.
# The server picks a free display number itself and writes it to fd 3. It must
# not reset when the last client leaves: during a reset the server refuses
# connections, and the next client may arrive just then.
start_xvfb() {
  local folder=$1 width=$2 height=$3
  Xvfb -displayfd 3 -noreset -screen 0 "${width}x${height}x24" -nolisten tcp \
    3>"$folder/display" 2>"$folder/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$folder/display" ] && break
    sleep 0.1
  done
  [ -s "$folder/display" ] || fail "Xvfb did not start: $(cat "$folder/xvfb.log")"
  export DISPLAY=":$(head -n1 "$folder/display")"
}
