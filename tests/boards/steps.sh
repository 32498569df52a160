# Step reporting shared by the boards' scenarios, for BusyBox's sh and bash alike; sourced, never
# run. The scenario sets `failures` to a file that collects its failed steps, kept on disk where
# the scenario goes on across reboots.

ok() { echo "BOARD-STEP ok: $*"; }

fail() {
  echo "BOARD-STEP FAILED: $*"
  echo "$*" >>"$failures"
}

# Hundredths of a second since boot.
now() {
  read -r up _ </proc/uptime
  echo "${up%.*}${up#*.}"
}

# Waits up to $1 seconds for the condition in $2, evaluated anew each time, to hold.
within() {
  limit=$(($1 * 10))
  while ! eval "$2"; do
    limit=$((limit - 1))
    [ "$limit" -gt 0 ] || return 1
    sleep 0.1
  done
}

# Reports the memory of the process $2 under the label $1, from its smaps_rollup.
footprint() {
  rollup=/proc/$2/smaps_rollup
  echo "BOARD-FOOTPRINT $1" \
    "Rss=$(awk '$1 == "Rss:" {print $2}' "$rollup")" \
    "Private_Dirty=$(awk '$1 == "Private_Dirty:" {print $2}' "$rollup")" \
    "Anonymous=$(awk '$1 == "Anonymous:" {print $2}' "$rollup")"
}

# The board's verdict, which the host reads off the console.
result() {
  if [ -s "$failures" ]; then echo "BOARD-RESULT fail"; else echo "BOARD-RESULT pass"; fi
}
