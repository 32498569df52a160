# Shared by the project's scripts; sourced, never run.

project_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir="$project_dir/build"

# What building and running the tests takes; BusyBox is one of the userlands the tests run on.
test_packages=(cmake g++ make procps libgtest-dev busybox-static)

# Installs the Debian packages that are missing when run as root; otherwise names them and stops.
need_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Configures and builds into the build directory given, with the CMake options that follow.
build() {
  local dir=$1
  shift
  cmake -S "$project_dir" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
}

# Sets debian_flags to the CMake options that build with the flags Debian builds its own packages
# with, all hardening included. They are given as options rather than in the environment, which
# CMake reads only when it first configures a build directory; and the preprocessor's flags
# (-D_FORTIFY_SOURCE), which CMake takes from no variable of their own, travel with the compiler's.
debian_build_flags() {
  local -x DEB_BUILD_MAINT_OPTIONS=hardening=+all
  debian_flags=(
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
  )
}

# Lets this machine run AArch64 programs the way it runs its own: through binfmt_misc and
# qemu-aarch64-static, finding the AArch64 C library of the cross toolchain.
enable_aarch64_emulation() {
  local binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e "$binfmt/qemu-aarch64" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "AArch64 programs cannot run here yet: as root, mount binfmt_misc on $binfmt and" >&2
      echo "register /usr/lib/binfmt.d/qemu-aarch64.conf in $binfmt/register" >&2
      exit 1
    fi
    [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register"
  fi
  export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
}

# Prints the value of KEY in a /proc file of "Key: value" lines, such as status or smaps_rollup.
proc_field() { awk -v key="$1:" '$1 == key {print $2}' "$2"; }

# Prints how many descriptors the process PID holds open.
open_descriptors() { ls "/proc/$1/fd" | wc -l; }

# Ends with SIGKILL the session that LEADER leads. The watchdog leads one, and every companion it
# starts runs there in a process group of its own, so the session is what holds all it started.
# The leader goes first, so that it starts nothing more; zombies are left to whoever reaps them.
end_session() {
  local leader=$1 members
  kill -KILL "$leader" 2>/dev/null || true
  for _ in $(seq 100); do
    members=$(ps -e -o pid=,sid=,stat= | awk -v leader="$leader" '$2 == leader && $3 !~ /^Z/ {print $1}')
    [ -n "$members" ] || return 0
    # shellcheck disable=SC2086 # one id a word
    kill -KILL $members 2>/dev/null || true
    sleep 0.05
  done
}

# Prints the id of the daemon that runs BINARY in the working directory DIR, if there is one.
daemon_in() {
  local binary=$1 dir=$2 process
  for process in /proc/[0-9]*; do
    if [ "$(readlink "$process/exe" 2>/dev/null)" = "$binary" ] &&
      [ "$(readlink "$process/cwd" 2>/dev/null)" = "$dir" ]; then
      echo "${process#/proc/}"
    fi
  done
}
