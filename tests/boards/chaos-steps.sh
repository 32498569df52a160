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

stamp=/chaos/chaos-stamp
# A period of the watchdog, a check and a launch: by then a check has seen what the fault left.
settle=6.5

# Prints milliseconds MS as seconds for sleep.
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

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

# Prints the processes named NAME of instance I's account, zombies left out.
processes_of() {
  local uid=$(($1 + 1000)) process comm key value state owner
  for process in /proc/[0-9]*; do
    read -r comm 2>/dev/null <"$process/comm" || continue
    [ "$comm" = "$2" ] || continue
    state="" owner=""
    while read -r key value _; do
      case "$key" in
        State:) state=$value ;;
        Uid:) owner=$value; break ;;
      esac
    done 2>/dev/null <"$process/status"
    [ "$owner" = "$uid" ] && [ "$state" != Z ] && echo "${process#/proc/}"
  done
}
companions_of() { processes_of "$1" tovrel; }
watchdog_of() { processes_of "$1" tovrel-watchdog; }
count_words() { echo $#; }

# Waits up to LIMIT seconds for instance I to have a companion.
companion_within() {
  local limit=$(($2 * 5))
  while [ -z "$(companions_of "$1")" ]; do
    limit=$((limit - 1))
    [ "$limit" -gt 0 ] || return 1
    sleep 0.2
  done
}

# The watchdog W's descriptors, threads, resident and anonymous memory in kB, and zombie children,
# taken at a moment when it runs no check nor launch (no child but companions), as CHAOS-SAMPLE.
sample() {
  local n=$1 i=$2 w=$3 tries=0 busy zombies children child line rest fds key value threads="" rss="" anon=""
  while :; do
    busy=0 zombies=0 children=""
    read -r children 2>/dev/null <"/proc/$w/task/$w/children"
    for child in $children; do
      read -r line 2>/dev/null <"/proc/$child/stat" || continue
      rest=${line##*) }
      case "$rest" in
        Z*) zombies=$((zombies + 1)) ;;
        *) case "$line" in *"(tovrel)"*) ;; *) busy=1 ;; esac ;;
      esac
    done
    tries=$((tries + 1))
    [ "$busy" = 0 ] || [ "$tries" -ge 50 ] && break
    sleep 0.1
  done
  set -- /proc/"$w"/fd/*
  fds=$#
  while read -r key value _; do
    case "$key" in
      Threads:) threads=$value ;;
      VmRSS:) rss=$value ;;
      RssAnon:) anon=$value ;;
    esac
  done 2>/dev/null <"/proc/$w/status"
  [ -n "$threads" ] && echo "CHAOS-SAMPLE $n $i $w $fds $threads $rss $anon $zombies"
}

# Fault N on instance I: KIND, DELAY ms from now, with HOLD and HOLD2 ms where the kind holds.
# Reports "CHAOS-FAULT N I KIND STAMP RECOVERY DUPLICATE LOST NOTE", RECOVERY in ms from the stamp
# of the fault to the companion's next start ("-" where none is expected, "none" when it never
# came), DUPLICATE 1 when more companions than one ran or one was launched more than expected,
# LOST 1 when the watchdog ended though the fault was not aimed at it.
fault() {
  local n=$1 i=$2 kind=$3 delay=$4 hold=$5 hold2=$6 dir=/opt/chaos$2
  local before w0 companion t0 expect=1 recovery=- duplicate=0 lost=0 note="" resumer="" waited=0 count now
  companion_within "$i" 15 || note="${note}no-companion-before;"
  sleep "$(seconds "$delay")"
  count_starts "$i"
  before=$starts
  w0=$(watchdog_of "$i")
  companion=$(companions_of "$i")
  case "$kind" in
    kill) t0=$($stamp KILL $companion) ;;
    term) t0=$($stamp TERM $companion) ;;
    group)
      : >"$dir/killgroup"
      chown "chaos$i:chaos$i" "$dir/killgroup"
      t0=$($stamp KILL $companion)
      ;;
    flood)
      $stamp USR1 $companion >/dev/null
      sleep "$(seconds "$hold")"
      t0=$($stamp KILL $companion)
      ;;
    stall)
      stall_reader "$i"
      $stamp USR1 $companion >/dev/null
      sleep "$(seconds "$hold")"
      t0=$($stamp KILL $companion)
      (
        sleep "$(seconds "$hold2")"
        resume_reader "$i"
      ) &
      resumer=$!
      ;;
    stop)
      expect=0
      t0=$($stamp STOP $companion)
      sleep "$(seconds "$hold")"
      $stamp CONT $companion >/dev/null
      ;;
    watchdog)
      expect=$watchdog_kill_starts
      t0=$($stamp KILL $w0)
      after_watchdog_kill "$i"
      ;;
  esac
  if [ "$expect" = 1 ]; then
    count_starts "$i" $((before + 1))
    while [ "$starts" -le "$before" ] && [ "$waited" -lt 125 ]; do
      sleep 0.2
      waited=$((waited + 1))
      count_starts "$i" $((before + 1))
    done
    if [ -n "$start_at" ]; then recovery=$((start_at - t0)); else recovery=none; fi
  fi
  [ -z "$resumer" ] || wait "$resumer"
  sleep "$settle"
  count_starts "$i"
  [ $((starts - before)) -le "$expect" ] || { duplicate=1; note="${note}starts:$((starts - before));"; }
  count=$(count_words $(companions_of "$i"))
  [ "$count" -le 1 ] || { duplicate=1; note="${note}companions:$count;"; }
  [ "$count" -ge 1 ] || note="${note}companions:0;"
  now=$(watchdog_of "$i")
  if [ -z "$now" ] || { [ "$kind" != watchdog ] && [ "$now" != "$w0" ]; }; then
    lost=1
    note="${note}watchdog:$w0->${now:-none};"
  fi
  echo "CHAOS-FAULT $n $i $kind $t0 $recovery $duplicate $lost ${note:--}"
  # A watchdog that nothing brought back is started again, so that the campaign goes on; it is
  # sampled from its next fault on.
  if [ -n "$now" ]; then sample "$n" "$i" "$now"; else start_watchdog "$i"; fi
}

# Runs instance I's faults from the schedule, one after the other.
faults_of() {
  local n i kind delay hold hold2
  while read -r n i kind delay hold hold2 <&3; do
    [ "$i" = "$1" ] && fault "$n" "$i" "$kind" "$delay" "$hold" "$hold2" </dev/null
  done 3</chaos/schedule
}

# How long one check takes here, as its pipeline, with the instances running beside it.
measure_check() {
  local took="" t1 t2
  for _ in 1 2 3 4 5; do
    t1=$($stamp)
    ps -A | grep tovrel >/dev/null
    t2=$($stamp)
    took="$took $((t2 - t1))"
  done
  echo "BOARD-MEASURE one check, ps -A | grep tovrel, took$took ms"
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
