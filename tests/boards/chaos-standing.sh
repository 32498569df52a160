# The fault campaign's controls (chaos_control.cpp), shared by both boards' chaos scenarios, for
# BusyBox's sh and bash alike; sourced after chaos-steps.sh, whose walks of /proc it takes, never
# run. A control does in time what a watchdog does: where the board makes every process late, the
# control is late too, and a watchdog's lateness is weighed against it. Control K runs in
# /opt/controlK, which holds its ticks and the checks file in which the board's /bin/sh stamps its
# launches, under the account chaoscK with uid 2000+K, apart from every instance's (chaosI,
# 1000+I); one for each of the board's two processors. They are started before the watchdogs, as
# the watchdogs are started, and must be run as the watchdogs are: the board reports how the first
# of each is run.
#
# The scenario defines, for its board:
#   start_control K         starts control K as the board starts its watchdogs

controls=2

control_uid() { echo $((2000 + $1)); }

# Lays out control K's directory, once its account exists, with its files empty.
lay_out_control() {
  mkdir -p "/opt/control$1"
  # Judged before each tick as a watchdog judges its companion before a launch, never run.
  cp /opt/tovrel/tovrel "/opt/control$1/tovrel"
  : >"/opt/control$1/checks"
  : >"/opt/control$1/ticks"
  chown -R "chaosc$1:chaosc$1" "/opt/control$1"
}

# Starts every control, and returns once each has stamped its start, so that the watchdogs start
# after all of them.
start_controls() {
  local k
  for k in $(seq "$controls"); do start_control "$k"; done
  for k in $(seq "$controls"); do
    within 15 "[ -s /opt/control$k/ticks ]" || fail "control $k did not start"
  done
}

# Prints control K's process, zombies left out.
control_of() {
  local pid comm state
  $procs "$(control_uid "$1")" chaos-control | while read -r pid comm state; do
    [ "$state" = Z ] || echo "$pid"
  done
}

# Prints what decides how the kernel runs the process PID, as "PID policy P nice N session S cgroup
# C": its scheduling policy, nice value and session, fields 41, 19 and 6 of its stat, and its
# control groups, the lines of its cgroup joined by ";" ("-" where it has none listed, as where no
# hierarchy is mounted); "-" for each where the process cannot be read.
standing_of() {
  local line cgroup
  if [ -z "$1" ] || ! read -r line 2>/dev/null <"/proc/$1/stat"; then
    echo "${1:--} policy - nice - session - cgroup -"
    return
  fi
  cgroup=$(paste -s -d ';' "/proc/$1/cgroup" 2>/dev/null)
  # The name, field 2, may hold spaces: the fields are counted from the state, field 3, after it.
  set -- "$1" name ${line##*) }
  echo "$1 policy ${41} nice ${19} session $6 cgroup ${cgroup:--}"
}

# Reports how control 1 and instance 1's watchdog are run, which must be alike for the one to stand
# for the other.
measure_standing() {
  echo "BOARD-MEASURE standing: control $(standing_of "$(control_of 1)");" \
    "watchdog $(standing_of "$(watchdog_of 1)")"
}
