# Shared by the project's scripts; sourced, never run.

project_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir="$project_dir/build"

# What building and running the tests takes; BusyBox is one of the userlands the tests run on.
test_packages=(cmake g++ make procps libgtest-dev busybox-static locales)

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

# What building the Debian packages takes: the source package's build dependencies, the tests'
# among them, and Debian's cross toolchain for arm64.
package_packages=(dpkg-dev debhelper cmake g++ make busybox-static libgtest-dev procps locales
  crossbuild-essential-arm64 lintian)

# A commit of the work tree as it is, made without touching the branch or the stash; none when
# nothing changed. It needs a name, which nobody will see.
work_tree_commit() {
  (cd "$project_dir" && git -c user.name=package -c user.email=package@invalid stash create)
}

# Builds Debian packages with dpkg-buildpackage, passing it the options that follow DIR (such as
# -aarm64 or -P...), and moves what it made into DIR. The source is the commit checked out, with
# the changes to files that git tracks unless `package_commit_only` is set, laid out by git
# archive: no build directory of the clone slips in, no mode depends on the builder's umask, and
# every time is SOURCE_DATE_EPOCH, the date of the changelog's last entry unless the environment
# sets it. dpkg-buildpackage's output is added to DIR/dpkg-buildpackage.log, and its end is shown
# on failure. Builds made side by side are given the same commit, `package_commit`, made once:
# two at once would each lock the index to make their own.
debian_packages() {
  local into=$1 scratch commit version epoch
  shift
  epoch=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$project_dir/debian/changelog" -STimestamp)}
  local -x SOURCE_DATE_EPOCH=$epoch
  scratch=$(mktemp -d)
  version=$(dpkg-parsechangelog -l "$project_dir/debian/changelog" -SVersion)
  commit=${package_commit-}
  [ -n "$commit" ] || [ -n "${package_commit_only-}" ] || commit=$(work_tree_commit)
  (cd "$project_dir" && git -c tar.umask=0022 archive --prefix="tovrel-watchdog-$version/" \
    "${commit:-HEAD}") | tar -x -p -C "$scratch"
  find "$scratch" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
  if ! (cd "$scratch/tovrel-watchdog-$version" && dpkg-buildpackage -us -uc "$@") \
    >>"$into/dpkg-buildpackage.log" 2>&1; then
    tail -n 60 "$into/dpkg-buildpackage.log" >&2
    echo "dpkg-buildpackage $* failed; its output is in $into/dpkg-buildpackage.log" >&2
    rm -rf "$scratch"
    return 1
  fi
  find "$scratch" -maxdepth 1 -type f -exec mv {} "$into/" \;
  rm -rf "$scratch"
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
  # Where Debian's own arm64 C library is installed as well, which building the dynamically linked
  # arm64 package needs, the emulated loader would find it through this machine's library cache,
  # of another build than the cross toolchain's loader, and the tests hung at their start: the
  # programs take the cross toolchain's libraries first.
  export QEMU_SET_ENV=LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib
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
