# The fault campaign's injector, shared by both boards' chaos scenarios (bench/chaos), for
# BusyBox's sh and bash alike; sourced, never run. Instance I is a watchdog in /opt/chaosI under the
# account chaosI, with uid 1000+I, supervising the sample companion, which stamps its starts in
# /opt/chaosI/stamps. Each instance takes its faults from /chaos/schedule, one after the other,
# while the other instances take theirs; each fault is reported as a CHAOS-FAULT line, and the
# watchdog's figures once it has settled as a CHAOS-SAMPLE line, which bench/chaos reads.
#
# The scenario defines, for its board:
#   after_watchdog_kill I   what brings the watchdog back once it was killed
#   start_watchdog I        starts it as the board's boot would, where nothing else does
#   stall_reader I          stops the reader of the instance's output; resume_reader I goes on
#   watchdog_kill_starts    1 where the companion dies with its watchdog, else 0
#   main_pid_of I           the instance's watchdog as its supervisor knows it, at once
# and, where the board draws the kind logfs, for an instance whose output is a file:
#   fill_log_fs I           fills the file system that holds its log; free_log_fs I frees it
#   log_size I              prints the log's size in bytes

stamp=/chaos/chaos-stamp procs=/chaos/chaos-procs
# The watchdog's period and what a launch is allowed, in ms.
period=5000 launch=1000

# Prints milliseconds MS as seconds for sleep.
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

# Sets `settle` to what a second launch would take to come after the companion's start, given what
# a check took as the fault landed, CHECK1, and as the companion came back, CHECK2: a period, the
# longer of those two checks and a launch. A start that comes later still is found at the next
# fault of the instance, or once its last fault has settled, and reported as CHAOS-LATE.
settle_for() { settle=$((period + launch + ($1 > $2 ? $1 : $2))); }

# Sleeps until the moment AT on the board's clock, unless it has passed.
sleep_until() {
  local left=$(($1 - $($stamp)))
  [ "$left" -le 0 ] || sleep "$(seconds "$left")"
}

# Sets `starts` to the number of starts the companion of instance I has stamped, and `start_at`
# to the stamp of start number N when N is given.
count_starts() {
  local number=0 at
  starts=0 start_at=""
  while read -r _ at _; do
    number=$((number + 1))
    [ "$number" = "${2-}" ] && start_at=$at
  done <"/opt/chaos$1/stamps"
  starts=$number
}

# Waits up to LIMIT seconds for instance I's companion to stamp a start after its first BEFORE,
# and sets `starts`, and `start_at` to that start's stamp, or to nothing when none came.
start_within() {
  local tries=$(($3 * 5))
  count_starts "$1" $(($2 + 1))
  while [ "$starts" -le "$2" ] && [ "$tries" -gt 0 ]; do
    sleep 0.2
    tries=$((tries - 1))
    count_starts "$1" $(($2 + 1))
  done
}

# Sets `starts` for instance I, and reports as CHAOS-LATE those beyond REPORTED, the starts counted
# when its fault N was reported: they came after that fault had settled, from no fault. Nothing is
# reported when N is empty, before the instance's first fault.
report_late() {
  count_starts "$2"
  [ -z "$1" ] || [ "$starts" -le "$3" ] || echo "CHAOS-LATE $1 $2 $((starts - $3))"
}

# Prints the processes of instance I's account as PID, name and state, one per line; only those
# named NAME when it is given. A walk that cannot be made fails the board, rather than pass for an
# account with no processes.
account_processes() {
  $procs $(($1 + 1000)) ${2:+"$2"} || fail "chaos-procs could not walk /proc" >&2
}

# Prints the processes named NAME of instance I's account, zombies left out.
processes_of() {
  local pid comm state
  account_processes "$1" "$2" | while read -r pid comm state; do
    [ "$state" = Z ] || echo "$pid"
  done
}
companions_of() { processes_of "$1" tovrel; }
watchdog_of() { processes_of "$1" tovrel-watchdog; }

# Sets `walked` to what the walk of /proc COMMAND... prints. When bash made the walk, it missed a
# companion that ran all along in about one walk of a few hundred on board B (see chaos_procs.cpp);
# where a walk finds nothing, it is still made again, up to five times 0.2 s apart, and the note
# says so. A start meanwhile still counts at the settle point, whose starts are counted after it.
walk() {
  local tries=0
  walked=$("$@")
  while [ -z "$walked" ] && [ "$tries" -lt 5 ]; do
    sleep 0.2
    tries=$((tries + 1))
    walked=$("$@")
  done
  [ "$tries" = 0 ] || [ -z "$walked" ] || note="${note-}walked-again:$tries;"
}
count_words() { echo $#; }

# Whether the kernel's log says that the OOM killer ended the watchdog PID.
oom_killed() { dmesg | grep -q "Killed process $1 (tovrel-watchdog)"; }

# Waits up to LIMIT seconds for every process PID given to end, looking 20 times a second.
ended_within() {
  local limit=$(($1 * 20)) pid line
  shift
  for pid in "$@"; do
    while read -r line 2>/dev/null <"/proc/$pid/stat"; do
      case "${line##*) }" in Z*) break ;; esac
      limit=$((limit - 1))
      [ "$limit" -gt 0 ] || return 1
      sleep 0.05
    done
  done
}

# Waits up to LIMIT seconds for instance I to have a companion.
companion_within() {
  local limit=$(($2 * 5))
  while [ -z "$(companions_of "$1")" ]; do
    limit=$((limit - 1))
    [ "$limit" -gt 0 ] || return 1
    sleep 0.2
  done
}

# Sets `busy` to 1 when the watchdog W has a child other than a companion (a check or a launch
# under way, whose pipe or shell it holds), and `zombies` to the number of its zombie children.
children_of() {
  local children="" child line
  busy=0 zombies=0
  read -r children 2>/dev/null <"/proc/$1/task/$1/children"
  for child in $children; do
    read -r line 2>/dev/null <"/proc/$child/stat" || continue
    case "${line##*) }" in
      Z*) zombies=$((zombies + 1)) ;;
      *) case "$line" in *"(tovrel)"*) ;; *) busy=1 ;; esac ;;
    esac
  done
}

# Sets `figures` to the watchdog W's descriptors, threads, resident and anonymous memory in kB.
figures_of() {
  local w=$1 fds key value threads="" rss="" anon=""
  set -- /proc/"$w"/fd/*
  fds=$#
  while read -r key value _; do
    case "$key" in
      Threads:) threads=$value ;;
      VmRSS:) rss=$value ;;
      RssAnon:) anon=$value ;;
    esac
  done 2>/dev/null <"/proc/$w/status"
  figures=""
  [ -z "$threads" ] || figures="$fds $threads $rss $anon"
}

# The watchdog W's figures and zombie children, as CHAOS-SAMPLE, taken between two moments at which
# it had no child but companions, since the pipe of a check under way, or a child it is about to
# reap, is no leak. When no such moment comes within 5 s, it is reported only if a zombie is still
# there at the end.
sample() {
  local n=$1 i=$2 w=$3 tries=0 busy zombies figures
  while [ "$tries" -lt 50 ]; do
    tries=$((tries + 1))
    children_of "$w"
    if [ "$busy" = 0 ] && [ "$zombies" = 0 ]; then
      figures_of "$w"
      children_of "$w"
      if [ "$busy" = 0 ] && [ "$zombies" = 0 ] && [ -n "$figures" ]; then
        echo "CHAOS-SAMPLE $n $i $w $figures 0"
        return
      fi
    fi
    sleep 0.1
  done
  figures_of "$w"
  [ "$zombies" = 0 ] || [ -z "$figures" ] || echo "CHAOS-SAMPLE $n $i $w $figures $zombies"
}

# Sends SIGNAL to the PIDs given and sets t0 to that moment, the fault's stamp; a signal that could
# not be sent, or had no process to go to, is noted.
hit() { t0=$($stamp "$@") || note="${note}unsent-$1;"; }
# The same, where the moment is not the fault's.
send() { $stamp "$@" >/dev/null || note="${note}unsent-$1;"; }

# Kills instance I's watchdog as soon as its supervisor has started each new one, COUNT times in
# all, as fast as the unit restarts: with a second between restarts, six starts come within 10 s,
# more than systemd's default start limit allows. Sets t0 to the stamp of the last kill, and
# `burst_took` to the ms from the first kill to the last.
kill_watchdog_in_a_burst() {
  local i=$1 count=$2 w now waited first
  w=$(main_pid_of "$i")
  hit KILL $w
  first=$t0
  while [ "$count" -gt 1 ]; do
    waited=0
    now=$(main_pid_of "$i")
    while { [ "$now" = 0 ] || [ -z "$now" ] || [ "$now" = "$w" ]; } && [ "$waited" -lt 200 ]; do
      sleep 0.05
      waited=$((waited + 1))
      now=$(main_pid_of "$i")
    done
    [ -n "$now" ] && [ "$now" != 0 ] && [ "$now" != "$w" ] || return 1
    w=$now
    hit KILL $w
    count=$((count - 1))
  done
  burst_took=$((t0 - first))
}

# Fault N on instance I: KIND, DELAY ms from now, with HOLD and HOLD2 ms where the kind holds.
# Reports "CHAOS-FAULT N I KIND STAMP RECOVERY DUPLICATE LOST CHECK1 CHECK2 NOTE", RECOVERY in ms
# from the stamp of the fault to the companion's next start ("-" where none is expected, "none"
# when it never came), DUPLICATE 1 when more companions than one ran or one was launched more than
# expected, LOST 1 when the watchdog ended though the fault was not aimed at it, and CHECK1 and
# CHECK2 what a check took in ms as the fault landed and as the companion came back, for the
# bound: the watchdog's check under way when a fault lands, and the one that finds the companion
# gone, take as long as a check then.
fault() {
  local n=$1 i=$2 kind=$3 delay=$4 hold=$5 hold2=$6 dir=/opt/chaos$2
  local before w0 companion t0 expect=1 recovery=- duplicate=0 lost=0 note="" resumer="" count now
  local check1 check2 burst_took hogs began patience slept walked
  companion_within "$i" 15 || note="${note}no-companion-before;"
  sleep "$(seconds "$delay")"
  report_late "$last_n" "$i" "$last_starts"
  before=$starts
  walk watchdog_of "$i"
  w0=$walked
  # A fault aimed at a companion that the injector did not find would prove nothing.
  walk companions_of "$i"
  companion=$walked
  case "$kind" in
    watchdog | burst) ;;
    *) [ -n "$companion" ] || note="${note}no-victim;" ;;
  esac
  case "$kind" in
    kill) hit KILL $companion ;;
    term) hit TERM $companion ;;
    group)
      : >"$dir/killgroup"
      chown "chaos$i:chaos$i" "$dir/killgroup"
      hit KILL $companion
      ;;
    flood)
      send USR1 $companion
      sleep "$(seconds "$hold")"
      hit KILL $companion
      ;;
    stall)
      stall_reader "$i"
      send USR1 $companion
      sleep "$(seconds "$hold")"
      hit KILL $companion
      (
        sleep "$(seconds "$hold2")"
        resume_reader "$i"
      ) &
      resumer=$!
      ;;
    pids)
      # The companion starts processes that sleep until its account or control group may start no
      # more, and keeps taking what comes free until nothing has for a while: 2 s and twice a
      # check, since a check under way holds three processes until it ends. Then it ends; the
      # fault is its end, which it stamps. The sleepers sleep long enough to outlive that wait by
      # HOLD, so that until then no check or launch can start, and the note gives the bound what
      # they may outlive the fault by, which it holds.
      rm -f "$dir/hogged"
      patience=$((2000 + 2 * $(check_took)))
      slept=$(((hold + patience + 999) / 1000))
      echo "$slept $patience" >"$dir/hogs"
      send HUP $companion
      ended_within $((20 + patience / 1000)) $companion || note="${note}not-ended;"
      t0="" hogs="" began=""
      read -r t0 hogs began 2>/dev/null <"$dir/hogged" || true
      if [ -n "$began" ]; then
        note="${note}hold:$((slept * 1000 - patience));hogs:$hogs;"
      else
        note="${note}not-full;"
        t0=$($stamp)
      fi
      ;;
    logfs)
      # The log's file system stays full for HOLD2 ms, and until the companion has come back, or
      # for 30 s more at the most, so that the watchdog has to start it with the file system full.
      fill_log_fs "$i" || note="${note}not-full;"
      hit KILL $companion
      (
        sleep "$(seconds "$hold2")"
        start_within "$i" "$before" 30
        $stamp >"/tmp/freed$i"
        free_log_fs "$i"
        log_size "$i" >"/tmp/log-size$i"
      ) &
      resumer=$!
      ;;
    oom)
      # The fault is the OOM killer's kill, which comes once the companion has filled its limit.
      send USR2 $companion
      ended_within 20 $companion || note="${note}not-ended;"
      t0=$($stamp)
      ;;
    stop)
      expect=0
      hit STOP $companion
      sleep "$(seconds "$hold")"
      send CONT $companion
      ;;
    watchdog)
      expect=$watchdog_kill_starts
      hit KILL $w0
      after_watchdog_kill "$i"
      ;;
    burst)
      expect=$watchdog_kill_starts
      if kill_watchdog_in_a_burst "$i" 6; then
        note="${note}burst:$burst_took;"
      else
        note="${note}burst-cut-short;"
      fi
      ;;
  esac
  check1=$(check_took)
  if [ "$expect" = 1 ]; then
    start_within "$i" "$before" 25
    if [ -n "$start_at" ]; then recovery=$((start_at - t0)); else recovery=none; fi
  fi
  check2=$(check_took)
  # No process could start before the first of the sleepers ended: a companion that did found
  # room, and the table was not full.
  if [ "$kind" = pids ] && [ -n "$start_at" ] && [ -n "$began" ] &&
    [ "$start_at" -lt $((began + slept * 1000)) ]; then
    note="${note}room;"
  fi
  # What the account ran when its companion did not come back, for whoever reads the console.
  [ "$recovery" != none ] || echo "CHAOS-DEBUG $n $i victims ${companion:-none}:" \
    $(account_processes "$i")
  # The settle is counted from the companion's start, or from the end of the fault where it ends
  # later or none started.
  settle_for "$check1" "$check2"
  if [ -n "$resumer" ] || [ -z "$start_at" ]; then
    [ -z "$resumer" ] || wait "$resumer"
    sleep "$(seconds "$settle")"
  else
    sleep_until $((start_at + settle))
  fi
  # The companion came back while the log's file system was still full, or the watchdog could not
  # start it until it had room.
  if [ "$kind" = logfs ] && [ -n "$start_at" ] && [ "$start_at" -gt "$(cat "/tmp/freed$i")" ]; then
    note="${note}started-after-room;"
  fi
  # Once its file system has room again, the log takes the watchdog's lines again.
  if [ "$kind" = logfs ] && [ "$(log_size "$i")" -le "$(cat "/tmp/log-size$i")" ]; then
    note="${note}log-silent;"
  fi
  # The starts are counted after the companions, so that one started while the walk was made again
  # counts too.
  walk companions_of "$i"
  count=$(count_words $walked)
  count_starts "$i"
  [ $((starts - before)) -le "$expect" ] || { duplicate=1; note="${note}starts:$((starts - before));"; }
  [ "$count" -le 1 ] || { duplicate=1; note="${note}companions:$count;"; }
  [ "$count" -ge 1 ] || {
    note="${note}companions:0;"
    echo "CHAOS-DEBUG $n $i none at the settle point:" $(account_processes "$i")
  }
  walk watchdog_of "$i"
  now=$walked
  if [ "$kind" = oom ] && [ -n "$now" ] && [ "$now" != "$w0" ] && oom_killed "$w0"; then
    # Under a tight memory limit the OOM killer may take the watchdog too, before the companion's
    # memory is given back; its supervisor starts it again, and the bound allows for that.
    note="${note}watchdog-oom-killed;"
  elif [ -z "$now" ] || { [ "$kind" != watchdog ] && [ "$kind" != burst ] && [ "$now" != "$w0" ]; }; then
    lost=1
    note="${note}watchdog:$w0->${now:-none};"
  fi
  echo "CHAOS-FAULT $n $i $kind $t0 $recovery $duplicate $lost $check1 $check2 ${note:--}"
  last_n=$n last_starts=$starts last_settle=$settle
  # A watchdog that nothing brought back is started again, so that the campaign goes on; it is
  # sampled from its next fault on.
  if [ -n "$now" ]; then sample "$n" "$i" "$now"; else start_watchdog "$i"; fi
}

# Runs instance I's faults from the schedule, one after the other, and watches the last one for
# one settle more.
faults_of() {
  local n i kind delay hold hold2 last_n="" last_starts="" last_settle=0
  while read -r n i kind delay hold hold2 <&3; do
    [ "$i" = "$1" ] && fault "$n" "$i" "$kind" "$delay" "$hold" "$hold2" </dev/null
  done 3</chaos/schedule
  [ -n "$last_n" ] || return 0
  sleep "$(seconds "$last_settle")"
  report_late "$last_n" "$1" "$last_starts"
}

# Prints what one check, the watchdogs' pipeline, takes now, in ms.
check_took() {
  local t1 t2
  t1=$($stamp)
  ps -A | grep tovrel >/dev/null
  t2=$($stamp)
  echo $((t2 - t1))
}

# How long one check takes here, as its pipeline, with the instances running beside it.
measure_check() {
  local took=""
  for _ in 1 2 3 4 5; do took="$took $(check_took)"; done
  echo "BOARD-MEASURE one check, ps -A | grep tovrel, took$took ms"
}

# On board B after a reboot or a reset, from early in the boot, while the instances make their first
# checks: times their pipeline every half second, as "START MS" lines in /run/chaos-boot-checks,
# until the scenario has read them or for two minutes at most.
time_boot_checks() {
  local end
  case "$(cat /var/lib/board-scenario/chaos-phase 2>/dev/null)" in
    reboot | reset) ;;
    *) return 0 ;;
  esac
  end=$(($($stamp) + 120000))
  while [ ! -e /run/chaos-boot-checks.read ] && [ "$($stamp)" -lt "$end" ]; do
    echo "$($stamp) $(check_took)" >>/run/chaos-boot-checks
    sleep 0.5
  done
}

# Every instance takes its faults at once; returns when all are done.
campaign() {
  local i jobs=""
  for i in $(seq "$1"); do
    faults_of "$i" &
    jobs="$jobs $!"
  done
  # Only these: the board's loggers, started in the background too, run on.
  wait $jobs
  echo "CHAOS-DONE"
}
