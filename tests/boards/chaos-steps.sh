# The fault campaign's injector, shared by both boards' chaos scenarios (bench/chaos), for
# BusyBox's sh and bash alike; sourced, never run. Instance I is a watchdog in /opt/chaosI under the
# account chaosI, with uid 1000+I, supervising the sample companion, which stamps its starts in
# /opt/chaosI/stamps, while the board's /bin/sh (chaos_sh.cpp) stamps each check and launch of its
# watchdog in /opt/chaosI/checks. Each instance takes its faults from /chaos/schedule, one after
# the other, while the other instances take theirs; each fault is judged by which check brought the
# companion back and reported as a FAULT line, the watchdog's figures as SAMPLE lines, and once the
# campaign is over every stamp as EV lines: bench/chaos's judge reads them off the board's report
# console and gives the verdict.
#
# The scenario defines, for its board:
#   after_watchdog_kill I   what brings the watchdog back once it was killed
#   start_watchdog I        starts it as the board's boot would, where nothing else does
#   stall_reader I          stops the reader of the instance's output; resume_reader I goes on
#   watchdog_kill_starts    1 where the companion dies with its watchdog, else 0
#   main_pid_of I           the instance's watchdog as its supervisor knows it, at once
#   take_reader_away I      ends the reader of the instance's output for good
#   reader_instances        the instances that have a reader to take away
# and, where the board draws the kind logfs, for an instance whose output is a file:
#   fill_log_fs I           fills the file system that holds its log; free_log_fs I frees it
#   log_size I              prints the log's size in bytes

stamp=/chaos/chaos-stamp procs=/chaos/chaos-procs hangup=/chaos/chaos-hangup
# Where chaos-output keeps the spells in which a watchdog's output had no room, across a reboot, for
# root alone.
full_dir=/var/lib/chaos-full
# The injector's own state, where no account of the board but root's can write: /tmp is open to
# the companions.
own=/run/chaos-injector
mkdir -p -m 700 "$own"
# The kernel's identity of this boot, which ends every line of the stamps and checks files: their
# times are on a clock that starts again at every boot.
read -r boot </proc/sys/kernel/random/boot_id
# Prints milliseconds MS as seconds for sleep.
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

# Sets `starts` to the number of starts the companion of instance I has stamped, and `start_at`
# to the stamp of the first start from number N on, when N is given, that was made in this boot:
# one of a boot before is on another clock.
count_starts() {
  local number=0 at line_boot
  starts=0 start_at=""
  while read -r _ at _ _ line_boot; do
    number=$((number + 1))
    [ -z "${2-}" ] || [ "$number" -lt "$2" ] || [ -n "$start_at" ] || [ "$line_boot" != "$boot" ] ||
      start_at=$at
  done <"/opt/chaos$1/stamps"
  starts=$number
}

# Waits up to LIMIT seconds for instance I's companion to stamp a start in this boot after its
# first BEFORE, and sets `starts`, and `start_at` to that start's stamp, or to nothing when none
# came.
start_within() {
  local until
  until=$(($($stamp) + $3 * 1000))
  count_starts "$1" $(($2 + 1))
  while [ -z "$start_at" ] && [ "$($stamp)" -lt "$until" ]; do
    sleep 0.2
    count_starts "$1" $(($2 + 1))
  done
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
# says so. A start meanwhile still counts, since starts are counted after the walk.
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
  local until
  until=$(($($stamp) + $2 * 1000))
  while [ -z "$(companions_of "$1")" ]; do
    [ "$($stamp)" -lt "$until" ] || return 1
    sleep 0.2
  done
}

# Sets `zombies` to the number of the watchdog W's zombie children.
zombies_of() {
  local children="" child line
  zombies=0
  read -r children 2>/dev/null <"/proc/$1/task/$1/children" || true
  for child in $children; do
    read -r line 2>/dev/null <"/proc/$child/stat" || continue
    case "${line##*) }" in Z*) zombies=$((zombies + 1)) ;; esac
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

# Sets `pause` to where the watchdog W waits in the kernel and how often it has been switched out,
# or to nothing when it is gone.
pause_of() {
  local key value switches=""
  pause=""
  read -r pause 2>/dev/null <"/proc/$1/wchan" || true
  while read -r key value _; do
    case "$key" in *ctxt_switches:) switches="$switches $value" ;; esac
  done 2>/dev/null <"/proc/$1/status"
  [ -n "$switches" ] || pause=""
  pause="$pause$switches"
}

# The watchdog W's figures and zombie children, as a SAMPLE line, taken while it sleeps between two
# cycles: its wait in the kernel is the period's sleep, and it has not run between the moment
# before the figures were read and the moment after. Every check's pipe and every launch's shell
# are behind it then, whatever the load, so that what the figures hold more than at its first
# sample is kept. The zombies are the children it had then. No sample is taken where no such
# moment comes within 15 s.
sample() {
  local n=$1 i=$2 w=$3 tries=0 pause before zombies figures
  while [ "$tries" -lt 150 ]; do
    tries=$((tries + 1))
    pause_of "$w"
    case "$pause" in
      *nanosleep*)
        before=$pause
        zombies_of "$w"
        figures_of "$w"
        pause_of "$w"
        if [ "$pause" = "$before" ] && [ -n "$figures" ]; then
          echo "SAMPLE $n $i $w $figures $zombies $boot ."
          return
        fi
        ;;
    esac
    sleep 0.1
  done
}

# Sends SIGNAL to the PIDs given and sets t0 to that moment, the fault's stamp; a signal that could
# not be sent, or had no process to go to, is noted.
hit() { t0=$($stamp "$@") || note="${note}unsent-$1;"; }
# The same, where the moment is not the fault's.
send() { $stamp "$@" >/dev/null || note="${note}unsent-$1;"; }
# The same as hit, and sets `ended` to the moment every process given had ended and been reaped,
# from which on a check cannot find them, since procps's `ps` lists a zombie under its name; one not
# ended within 60 s is noted, and `ended` is then the stamp.
hit_until_ended() {
  local stamps
  stamps=$($stamp --ended "$@") || note="${note}unsent-or-not-ended-$1;"
  t0=${stamps%% *} ended=${stamps#* }
  [ "$ended" != - ] || ended=$t0
}

# Writes standard input to FILE in the companion's directory, which its account owns: made afresh
# and never through a link that the companion may have left there (noclobber opens it with
# O_EXCL). Fails where it could not be made so.
new_file() {
  rm -f "$1" && (set -C && cat >"$1")
}

# Sets `count` to the companions that instance I has once its fault is over, and notes in `note`
# where that is not one: none, or a duplicate.
note_companions() {
  walk companions_of "$1"
  count=$(count_words $walked)
  [ "$count" -le 1 ] || note="${note}companions:$count;"
  [ "$count" -ge 1 ] || note="${note}companions:0;"
}

# Waits up to LIMIT seconds for a check of watchdog W in instance I (of any, where W is "-") that
# started after AFTER to have ended; fails when none did.
check_after() {
  local i=$1 w=$2 after=$3 until
  until=$(($($stamp) + $4 * 1000))
  until awk -v w="$w" -v after="$after" -v boot="$boot" '$1 == "check" && $NF == boot &&
    (w == "-" || $4 == w) && $2 + 0 > after + 0 { found = 1 }
    END { exit !found }' "/opt/chaos$i/checks"; do
    [ "$($stamp)" -lt "$until" ] || return 1
    sleep 0.2
  done
}

# Waits for instance I's log to grow beyond SIZE, which it had at the moment FREED; fails once two
# checks that started after FREED have ended, or 60 s have passed, and it has not.
log_grew() {
  local i=$1 freed=$2 size=$3 until
  until=$(($($stamp) + 60000))
  until [ "$(log_size "$i")" -gt "$size" ]; do
    if [ "$($stamp)" -ge "$until" ] || awk -v after="$freed" -v boot="$boot" \
      '$1 == "check" && $NF == boot && $2 + 0 > after + 0 { n++ }
      END { exit n < 2 }' "/opt/chaos$i/checks"; then
      [ "$(log_size "$i")" -gt "$size" ]
      return
    fi
    sleep 0.2
  done
}

# Prints what process PID has written, in bytes, 0 when that cannot be read.
written_by() {
  local key value
  while read -r key value; do
    [ "$key" != wchar: ] || { echo "$value"; return; }
  done 2>/dev/null <"/proc/$1/io"
  echo 0
}

# Whether process P waits inside a write to its standard output, as a flooder does once that output
# is full: write is system call 64 on AArch64, the boards' architecture.
writing_to_full_output() {
  local call="" fd=""
  read -r call fd _ 2>/dev/null <"/proc/$1/syscall" || true
  [ "$call" = 64 ] && [ "$fd" = 0x1 ]
}

# Notes a flood by process P that was not made: a hundred lines at the least, or an output so full
# that its write waits. Where the output's reader is stopped or behind (on board B, journald, which
# every instance shares), the flood may find the output full before its first line.
note_unless_flooded() {
  local written
  written=$(written_by "$1")
  [ "$written" -ge 10000 ] || writing_to_full_output "$1" || note="${note}not-flooded:$written;"
}

# Waits up to LIMIT seconds for instance I's account to have no sleeper left running; fails when
# one still runs.
sleepers_gone() {
  local until
  until=$(($($stamp) + $2 * 1000))
  while [ -n "$(processes_of "$1" sleep)" ]; do
    [ "$($stamp)" -lt "$until" ] || return 1
    sleep 0.1
  done
}

# Kills instance I's watchdog as soon as its supervisor has started each new one, COUNT times in
# all, as fast as the unit restarts: with a second between restarts, six starts come within 10 s,
# more than systemd's default start limit allows. Sets t0 to the stamp of the last kill, and
# `burst_took` to the ms from the first kill to the last.
kill_watchdog_in_a_burst() {
  local i=$1 count=$2 w now waited first
  w=$(main_pid_of "$i")
  hit_until_ended KILL $w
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
    # Each kill must end its watchdog, or the burst is not what it claims to be.
    hit_until_ended KILL $w
    count=$((count - 1))
  done
  burst_took=$((t0 - first)) burst_last=$w
}

# The moment process P started, as the kernel keeps it at 100 ticks a second, in ms; "-" when it
# is gone.
started_at() {
  local line rest
  read -r line 2>/dev/null <"/proc/$1/stat" || { echo -; return; }
  rest=${line##*) }
  set -- $rest
  echo $((${20} * 10))
}

# Prints what process P has written itself and how many writes it has made, "WCHAR SYSCW"; "- -"
# when that cannot be read. A write that fails, to a reader gone away, is counted among the second
# but adds nothing to the first. The task's own figures, not the process's, which add those of the
# children it has reaped: the shells of its checks write.
writes_of() {
  local key value wchar=- syscw=-
  while read -r key value; do
    case "$key" in wchar:) wchar=$value ;; syscw:) syscw=$value ;; esac
  done 2>/dev/null <"/proc/$1/task/$1/io"
  echo "$wchar $syscw"
}

# The OOM killer's victims of this boot, as KILLED lines.
report_killed() {
  dmesg | sed -n "s/.*Killed process \([0-9]*\) (\([^)]*\)).*/KILLED $boot \1 \2 ./p" | sort -u
}

# Reports fault N of instance I of KIND as the board saw it, for the host to judge:
# "FAULT N I KIND BOOT T0BOOT T0 READY ALIVE FROM DONE W0 W1 W1START VICTIMS NOTE .", READY being
# the moment from which a check must find the companion gone, ALIVE the last at which it surely
# ran, FROM and DONE when the injector began and ended the fault, W0 and W1 the watchdogs before
# and after, W1START when W1 started.
report_fault() {
  local victims
  victims=$(echo $8 | tr ' ' ',')
  echo "FAULT $1 $2 $3 $boot $boot $4 $5 $6 $7 $($stamp) ${9:--} ${10:--} $(started_at "${10:-0}")" \
    "${victims:--} ${note:--} ."
}

# The companion killed as soon as the fault is over, where the fault itself calls for no launch: the
# watchdog's next check must still find it gone and launch it, which a watchdog that never
# launches again would not. Reported as "CODA N I BOOT T0 READY .".
coda() {
  local n=$1 i=$2 before victims ended t0
  count_starts "$i"
  before=$starts
  walk companions_of "$i"
  victims=$walked
  [ -n "$victims" ] || { note="${note}coda-not-made;"; return; }
  hit_until_ended KILL $victims
  echo "CODA $n $i $boot $t0 $ended ."
  # The check after the start is the next fault's to see: a start it makes is a duplicate there.
  start_within "$i" "$before" 60
  [ -n "$start_at" ] || echo "CHAOS-DEBUG $n $i no start after the coda:" $(account_processes "$i")
}

# Whether a fault after fault N, drawn or extra, asks instance I's watchdog for a launch.
launch_asked_later() {
  local none=stop
  [ "$watchdog_kill_starts" = 1 ] || none="stop watchdog"
  awk -v n="$1" -v i="$2" -v none=" $none " '$1 > n && $2 == i && index(none, " " $3 " ") == 0 {
      found = 1 }
    END { exit !found }' /chaos/schedule && return 0
  [ ! -e /chaos/reader ] || ! reader_instances | grep -qx "$2" || return 0
  [ -e /chaos/reinstall ] || [ -e /chaos/reboot ] || [ -e /chaos/reset ]
}

# Fault N on instance I: KIND, DELAY ms from now, with HOLD and HOLD2 ms where the kind holds. The
# injector makes the fault, waits for the companion to be back and for a check after that, and
# reports what it did and saw (report_fault); the host judges it from the board's stamps.
fault() {
  local n=$1 i=$2 kind=$3 delay=$4 hold=$5 hold2=$6 dir=/opt/chaos$2
  local before w0 companion t0 ended="" ready expect=1 note="" from_at alive=""
  local resumer="" count now walked burst_took burst_last="" began="" patience slept hogs
  local writes_before="" writes_after
  companion_within "$i" 15 || note="${note}no-companion-before;"
  from_at=$($stamp)
  sleep "$(seconds "$delay")"
  # From here until its report, the fault's zombies and pipes are no leak: nothing is sampled.
  echo busy >"$own/quiet$i"
  count_starts "$i"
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
    kill) hit_until_ended KILL $companion ;;
    term) hit_until_ended TERM $companion ;;
    group)
      rm -f "$dir/killedgroup"
      new_file "$dir/killgroup" </dev/null && chown -h "chaos$i:chaos$i" "$dir/killgroup" ||
        note="${note}group-not-asked;"
      hit_until_ended KILL $companion
      ;;
    flood)
      send USR1 $companion
      sleep "$(seconds "$hold")"
      note_unless_flooded "$companion"
      hit_until_ended KILL $companion
      ;;
    stall)
      stall_reader "$i" || note="${note}reader-not-stopped;"
      send USR1 $companion
      sleep "$(seconds "$hold")"
      note_unless_flooded "$companion"
      hit_until_ended KILL $companion
      (
        sleep "$(seconds "$hold2")"
        resume_reader "$i" || echo "CHAOS-DEBUG $n $i the reader could not be resumed"
      ) &
      resumer=$!
      ;;
    reader)
      # The reader of the watchdog's lines goes away for good; its writes fail from then on.
      take_reader_away "$i" || note="${note}reader-not-taken;"
      # A line written as the reader went could still reach it; from a moment later on, none can.
      sleep 1
      writes_before=$(writes_of "$w0")
      hit_until_ended KILL $companion
      ;;
    pids)
      # The companion starts processes that sleep until its account or control group may start no
      # more, and keeps taking whatever comes free until nothing has for a while: 2 s and twice a
      # check, since a check under way holds four processes until it ends. Then it ends; the fault
      # is its end, which it stamps. No check or launch can start until the sleepers have ended,
      # so the check that must find the companion gone is the first to start after that.
      rm -f "$dir/hogged"
      patience=$((2000 + 2 * $(check_took)))
      slept=$(((hold + patience + 999) / 1000))
      echo "$slept $patience" | new_file "$dir/hogs" || note="${note}not-full;"
      send HUP $companion
      ended_within $((20 + patience / 1000)) $companion || note="${note}not-ended;"
      t0="" hogs="" began=""
      read -r t0 hogs began 2>/dev/null <"$dir/hogged" || true
      if [ -n "$began" ]; then
        note="${note}hogs:$hogs;"
      else
        note="${note}not-full;"
        t0=$($stamp)
      fi
      sleepers_gone "$i" $((slept + 20)) || note="${note}sleepers-not-ended;"
      ended=$($stamp)
      note="${note}held:$((ended - t0));"
      ;;
    logfs)
      # The log's file system stays full for HOLD2 ms, and until the companion has come back, or
      # for 30 s more at the most, so that the watchdog has to start it with the file system full.
      fill_log_fs "$i" || note="${note}not-full;"
      hit_until_ended KILL $companion
      (
        sleep "$(seconds "$hold2")"
        start_within "$i" "$before" 30
        $stamp >"$own/freed$i"
        free_log_fs "$i"
        log_size "$i" >"$own/log-size$i"
      ) &
      resumer=$!
      ;;
    oom)
      # The fault is the OOM killer's kill, which comes once the companion has filled its limit; its
      # moment is the end as the injector sees it, which a loaded board sees late. The companion
      # surely ran until it was signalled.
      hit_until_ended USR2 $companion
      alive=$t0 t0=$ended
      ;;
    stop)
      expect=0
      hit STOP $companion
      sleep "$(seconds "$hold")"
      send CONT $companion
      ended=$($stamp)
      ;;
    watchdog)
      expect=$watchdog_kill_starts
      hit_until_ended KILL $w0
      after_watchdog_kill "$i"
      ;;
    burst)
      if kill_watchdog_in_a_burst "$i" 6; then
        note="${note}burst:$burst_took;"
      else
        note="${note}burst-cut-short;"
      fi
      # A watchdog of the burst that lived to its first check started a companion, which went with
      # its control group at the next kill: the fault is the last kill, and its start counts from
      # there.
      ended=$t0
      w0=${burst_last:-$w0}
      count_starts "$i"
      before=$starts
      ;;
  esac
  ready=${ended:-$t0}
  if [ "$expect" = 1 ]; then
    start_within "$i" "$before" 60
    if [ -z "$start_at" ]; then
      echo "CHAOS-DEBUG $n $i victims ${companion:-none}:" $(account_processes "$i")
    else
      check_after "$i" - "$start_at" 60 || note="${note}no-check-after;"
    fi
  elif launch_asked_later "$n" "$i"; then
    # A later fault of the instance asks for a launch, which a watchdog that never launches again
    # would fail: no kill is needed after this one.
    start_at=""
  else
    coda "$n" "$i"
  fi
  [ -z "$resumer" ] || wait "$resumer"
  # No process could start before the first of the sleepers ended: a companion that did found
  # room, and the table was not full.
  if [ "$kind" = pids ] && [ -n "$start_at" ] && [ -n "$began" ] &&
    [ "$start_at" -lt $((began + slept * 1000)) ]; then
    note="${note}room;"
  fi
  if [ "$kind" = group ] && [ ! -e "$dir/killedgroup" ]; then note="${note}group-not-signalled;"; fi
  # The companion came back while the log's file system was still full, or the watchdog could not
  # start it until it had room.
  if [ "$kind" = logfs ] && [ -n "$start_at" ] && [ "$start_at" -gt "$(cat "$own/freed$i")" ]; then
    note="${note}started-after-room;"
  fi
  # Once its file system has room again, the log takes the watchdog's lines again: by the time its
  # second check to start after that has ended, it has written the first's result after it.
  if [ "$kind" = logfs ] && ! log_grew "$i" "$(cat "$own/freed$i")" "$(cat "$own/log-size$i")"; then
    note="${note}log-silent;"
  fi
  note_companions "$i"
  [ "$count" -ge 1 ] || {
    echo "CHAOS-DEBUG $n $i none after the next check:" $(account_processes "$i")
  }
  walk watchdog_of "$i"
  now=$walked
  # The watchdog's output leads nowhere, and its writes since the reader went all failed, and
  # there were some.
  if [ "$kind" = reader ] && [ -n "$now" ]; then
    writes_after=$(writes_of "$now")
    $hangup "$now" 1 >/dev/null || note="${note}reader-not-gone;"
    set -- $writes_before $writes_after
    [ "$1" != - ] && [ "$3" != - ] && [ "$1" = "$3" ] && [ $(($4 - $2)) -ge 2 ] ||
      note="${note}reader-not-gone:$1/$2>$3/$4;"
    set -- "$n" "$i"
  fi
  if [ "$kind" = oom ] && [ -n "$now" ] && [ "$now" != "$w0" ] && oom_killed "$w0"; then
    # Under a tight memory limit the OOM killer may take the watchdog too, before the companion's
    # memory is given back; its supervisor starts it again, whose first check must launch.
    note="${note}watchdog-oom-killed;"
  elif [ -z "$now" ] || { [ "$kind" != watchdog ] && [ "$kind" != burst ] && [ "$now" != "$w0" ]; }; then
    note="${note}watchdog:$w0->${now:-none};"
  fi
  [ "$kind" != oom ] || report_killed
  report_fault "$n" "$i" "$kind" "$t0" "$ready" "${alive:-$t0}" "$from_at" "$companion" "$w0" "$now"
  # A watchdog that nothing brought back is started again, so that the campaign goes on; it is
  # sampled from its next fault on.
  if [ -n "$now" ]; then sample "$n" "$i" "$now"; else start_watchdog "$i"; fi
  echo "quiet $n" >"$own/quiet$i"
}

# Samples instance I's watchdog every 2 to 6 s while no fault of its is under way, each sample counted
# with the fault reported last, so that even a short run has samples enough to see a leak; runs
# until SIGTERM ends it: at once where it sleeps, and where it samples once that sample is taken,
# which is then dropped, so that no line is ever cut. A sample is kept only where the same quiet
# spell held before and after it was taken.
sample_between_faults() {
  local i=$1 spell again walked line nap=""
  trap '[ -z "$nap" ] || kill "$nap" 2>/dev/null; exit 0' TERM
  while :; do
    # At random moments of the watchdog's cycle: at a fixed pace near its period, the samples would
    # catch the same moment of it again and again, such as a check's pipe just opened. A trapped
    # signal ends a wait at once, where it would wait for a sleep run in the foreground.
    sleep "$((2 + RANDOM % 4)).$((RANDOM % 10))" &
    nap=$!
    wait "$nap"
    nap=""
    read -r spell 2>/dev/null <"$own/quiet$i" || continue
    case "$spell" in "quiet "*) ;; *) continue ;; esac
    walk watchdog_of "$i"
    [ -n "$walked" ] || continue
    line=$(sample "${spell#quiet }" "$i" "$walked")
    read -r again 2>/dev/null <"$own/quiet$i" || continue
    [ "$again" != "$spell" ] || [ -z "$line" ] || echo "$line"
  done
}

# Reports that instance I's faults of this boot are over, once its watchdog has run one more check:
# "END I MS BOOT .". A start between its last fault and then came from no fault; a watchdog that
# ran no check fails the board.
report_end() {
  local walked
  walk watchdog_of "$1"
  if [ -z "$walked" ] || ! check_after "$1" "$walked" "$($stamp)" 30; then
    fail "instance $1's watchdog ran no check after its last fault"
  fi
  echo "END $1 $($stamp) $boot ."
}

# Runs instance I's faults from the schedule, one after the other.
faults_of() {
  local n i kind delay hold hold2
  while read -r n i kind delay hold hold2 <&3; do
    [ "$i" = "$1" ] && fault "$n" "$i" "$kind" "$delay" "$hold" "$hold2" </dev/null
  done 3</chaos/schedule
  report_end "$1"
}

# Once the drawn faults are done, the reader of each instance that has one (reader_instances) goes
# away, and its companion is killed: numbered FIRST+I, all at once. Where the faults are the board's
# last (LAST given), each instance's watchdog is watched for one more check.
reader_faults() {
  local i jobs=""
  for i in $(reader_instances); do
    (fault $(($1 + i)) "$i" reader 0 0 0 </dev/null; [ -z "${2-}" ] || report_end "$i") &
    jobs="$jobs $!"
  done
  wait $jobs
}

# Watches every watchdog's output until report_records (chaos_output.cpp).
watch_outputs() {
  mkdir -p -m 700 "$full_dir"
  /chaos/chaos-output "$full_dir" "$instances" &
  output_watch=$!
}

# The lines of standard input as EV lines of OWNER, an instance or a control, each ended with its
# field of its own.
as_events() { sed "s/\$/ ./; s/^/EV $1 /"; }

# What the host judges besides the faults, once the campaign is over in the board's last boot:
# every check, launch and start that each instance's files hold, of every boot, the spells in which
# its watchdog's output had no room, and the control's shells and wakes, as EV lines; the OOM
# killer's victims of this boot.
report_records() {
  local i dir name
  if [ -n "${output_watch-}" ]; then
    kill "$output_watch" 2>/dev/null || true
    wait "$output_watch" || echo "CHAOS-DEBUG the watch on the outputs ended with $?"
  fi
  for i in $(seq "$instances"); do
    as_events "$i" <"/opt/chaos$i/checks"
    grep '^start ' "/opt/chaos$i/stamps" | as_events "$i"
    [ ! -e "$full_dir/full$i" ] || as_events "$i" <"$full_dir/full$i"
  done
  for dir in /opt/control*; do
    [ -d "$dir" ] || continue
    name=c${dir#/opt/control}
    cat "$dir/ticks" "$dir/checks" | as_events "$name"
  done
  report_killed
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

# Every instance takes its faults at once; returns when all are done.
campaign() {
  local i jobs="" samplers=""
  watch_outputs
  for i in $(seq "$1"); do
    rm -f "$own/quiet$i"
    faults_of "$i" &
    jobs="$jobs $!"
    sample_between_faults "$i" &
    samplers="$samplers $!"
  done
  # Only these: the board's loggers, started in the background too, run on.
  wait $jobs
  kill $samplers 2>/dev/null || true
  wait $samplers 2>/dev/null || true
  echo "CHAOS-DONE"
}
