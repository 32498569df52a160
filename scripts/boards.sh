# The emulated AArch64 boards, shared by scripts/device and bench/chaos; sourced after lib.sh, never
# run. The caller sets `work`, the directory where the boards' programs, roots and console logs go,
# and `cache`, where the Debian packages and the Debian root are kept once fetched.

# What booting the boards takes, with the arm64 architecture added to dpkg, whose C library the
# dynamically linked arm64 package is checked against for its dependencies.
need_board_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    [ "$(id -u)" = 0 ] || { echo "as root: dpkg --add-architecture arm64 && apt-get update" >&2; exit 1; }
    dpkg --add-architecture arm64
    apt-get update -qq
  fi
  need_packages "${package_packages[@]}" libc6-dev:arm64 qemu-system-arm qemu-user-static cpio \
    mmdebstrap arch-test e2fsprogs "$@"
}

# Downloads the arm64 package that provides NAME into the cache, once; prints its file.
fetch() {
  local name=$1 deb
  deb=$(ls "$cache/${name}"_*_arm64.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    (cd "$cache" && apt-get download -q "$name:arm64" >/dev/null 2>&1) ||
      { echo "cannot download $name:arm64" >&2; exit 1; }
    deb=$(ls "$cache/${name}"_*_arm64.deb | head -n 1)
  fi
  echo "$deb"
}

# The kernel of Debian's cloud flavour: console, initramfs and ext4 built in, virtio as modules.
kernel() {
  kernel_dir="$cache/kernel"
  if [ ! -d "$kernel_dir/boot" ]; then
    local package
    package=$(apt-cache depends linux-image-cloud-arm64:arm64 |
      awk '/Depends: linux-image-/ {print $2}' | head -n 1)
    rm -rf "$kernel_dir"
    dpkg-deb -x "$(fetch "${package%:arm64}")" "$kernel_dir"
  fi
  ls "$kernel_dir"/boot/vmlinuz-*
}

# The AArch64 daemon as Debian packages: the static arm64 package, which board B installs and whose
# program board A runs, and the program of the dynamically linked one, which board B runs beside
# it; and the sample companion.
build_programs() {
  local packaged
  for packaged in static dynamic; do
    rm -rf "$work/packages-$packaged"
    mkdir -p "$work/packages-$packaged"
  done
  # The two builds, each in a scratch tree of its own, and the companion at once.
  local jobs=() job failed=0 package_commit
  [ -n "${package_commit_only-}" ] || package_commit=$(work_tree_commit)
  DEB_BUILD_OPTIONS=nocheck debian_packages "$work/packages-static" -B -aarm64 \
    -Pnocheck,pkg.tovrel-watchdog.static &
  jobs+=($!)
  DEB_BUILD_OPTIONS=nocheck debian_packages "$work/packages-dynamic" -B -aarm64 -Pnocheck &
  jobs+=($!)
  board_program sample-tovrel sample_tovrel.cpp &
  jobs+=($!)
  for job in "${jobs[@]}"; do wait "$job" || failed=1; done
  [ "$failed" = 0 ] || return 1
  rm -f "$work"/*.deb
  cp "$work"/packages-static/tovrel-watchdog_*_arm64.deb "$work/"
  packaged_program "$work"/packages-static/tovrel-watchdog_*_arm64.deb "$work/tovrel-watchdog"
  packaged_program "$work"/packages-dynamic/tovrel-watchdog_*_arm64.deb \
    "$work/tovrel-watchdog-dynamic"
}

# Copies the daemon out of the package DEB into the file OUT.
packaged_program() {
  dpkg-deb --fsys-tarfile "$1" | tar -x -O ./usr/sbin/tovrel-watchdog >"$2"
  chmod 755 "$2"
}

# Builds the board's helper program NAME, static, from SOURCE in tests/boards and the daemon's own
# sources named after it, in src.
board_program() {
  local name=$1 source=$2 own=()
  shift 2
  for file in "$@"; do own+=("$project_dir/src/$file"); done
  aarch64-linux-gnu-g++ -std=c++20 -O2 -static -s -Wall -Wextra -Werror -I "$project_dir/src" \
    -o "$work/$name" "$project_dir/tests/boards/$source" "${own[@]}"
}

# Boots KERNEL with INITRD and the kernel command line given, with the console on standard
# output, and keeps it in LOG. Fails when the board does not power itself off within LIMIT seconds.
# The kernel writes its errors to the console only from critical up: an error such as an OOM
# kill's report is written straight to the serial port, into the middle of whatever line the board
# is writing there, and the board's report lines must reach the host whole; dmesg still has them.
# The board also has a console of its own for its records, /dev/hvc0 once the modules of
# add_report_console_modules are loaded, which nothing else writes to and which qemu keeps in the
# file REPORT. Every boot of the run writes there, a reboot's too, since qemu runs on; the file of
# an earlier run is removed first, so that a board that never writes there leaves nothing to read.
boot() {
  local kernel=$1 initrd=$2 append=$3 log=$4 report=$5 limit=$6
  shift 6
  rm -f "$report"
  # qemu reads a comma in an option's value as the end of it, unless doubled.
  timeout "$limit" qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 2 -m 1024 -nographic \
    -nic none -kernel "$kernel" -initrd "$initrd" -append "$append loglevel=3" \
    -device virtio-serial-device -chardev "file,id=report,path=${report//,/,,}" \
    -device virtconsole,chardev=report "$@" </dev/null >"$log" 2>&1
}

# The directory of the cloud kernel's drivers, each a .ko as the package ships it.
kernel_drivers() {
  kernel >/dev/null
  ls -d "$kernel_dir"/lib/modules/*/kernel/drivers
}

# Copies the kernel's modules that make the report console into ROOT/modules, where the board loads
# them from, in this order: virtio_ring and virtio, the core, virtio_mmio, the virt machine's
# memory-mapped transport, which finds the board's virtio devices, and virtio_console. Board A,
# whose root is its initramfs, loads them itself; board B's loader does.
add_report_console_modules() {
  local drivers
  drivers=$(kernel_drivers)
  mkdir -p "$1/modules"
  cp "$drivers"/virtio/{virtio,virtio_ring,virtio_mmio}.ko "$drivers/char/virtio_console.ko" \
    "$1/modules/"
}

# Reports a board's steps and figures, and fails with its console log unless it passed.
verdict() {
  local name=$1 log=$2
  grep -a -E '^BOARD-(STEP|FOOTPRINT|MEASURE)' "$log" | tr -d '\r' | sed "s/^/board $name: /"
  if ! grep -a -q '^BOARD-RESULT pass' "$log"; then
    echo "board $name failed; its console:" >&2
    tr -d '\r' <"$log" >&2
    exit 1
  fi
  echo "board $name: passed"
}

# Unpacks Debian's static BusyBox into the cache, once; prints where.
busybox_unpacked() {
  local unpacked="$cache/busybox"
  if [ ! -f "$unpacked/bin/busybox" ]; then
    rm -rf "$unpacked"
    dpkg-deb -x "$(fetch busybox-static)" "$unpacked"
  fi
  echo "$unpacked"
}

# Lays out in DIR the root of an initramfs with BusyBox and INIT as its /init; the caller adds
# the rest.
busybox_root() {
  local dir=$1 init=$2 unpacked
  unpacked=$(busybox_unpacked)
  rm -rf "$dir"
  mkdir -p "$dir"/{bin,proc,sys,dev}
  cp "$unpacked/bin/busybox" "$dir/bin/"
  cp "$init" "$dir/init"
}

# Packs the directory DIR into the gzipped cpio archive OUT that the kernel takes as initramfs.
# Every file is root's on the board, whoever built it here.
pack_initramfs() { (cd "$1" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1 >"$2"); }

# Board A boots BusyBox's own init, which reads /etc/inittab and runs rcS, as BusyBox devices do.
# Lays out its root in ROOT, with SCENARIO as what init runs once rcS has ended; the caller may add
# files before boot_busybox.
busybox_layout() {
  local root=$1 scenario=$2 boards_dir="$project_dir/tests/boards"
  busybox_root "$root" "$scenario"
  mv "$root/init" "$root/scenario"
  ln -s bin/busybox "$root/init"
  mkdir -p "$root"/{sbin,usr/sbin,tmp,var,opt/tovrel,etc/init.d}
  chmod 755 "$root/opt" "$root/opt/tovrel"
  install -m 755 "$boards_dir/busybox-rcS" "$root/etc/init.d/rcS"
  install -m 644 "$boards_dir/busybox-inittab" "$root/etc/inittab"
  cp "$boards_dir/steps.sh" "$root/"
  cp "$work/tovrel-watchdog" "$root/usr/sbin/"
  cp "$work/sample-tovrel" "$root/opt/tovrel/tovrel"
}

# Boots board A from ROOT within LIMIT seconds; its console goes to $work/NAME-console.log, and its
# report console to $work/NAME-report.log.
boot_busybox() {
  local root=$1 name=$2 limit=$3 initrd="$work/$2.cpio.gz"
  pack_initramfs "$root" "$initrd"
  echo "== board $name: $(strings "$root/bin/busybox" | grep -m 1 -o 'BusyBox v[0-9.]*')" \
    "on $(basename "$(kernel)")"
  boot "$(kernel)" "$initrd" "console=ttyAMA0 quiet panic=-1" "$work/$name-console.log" \
    "$work/$name-report.log" "$limit" -no-reboot || true
}

# Debian arm64 with systemd and procps, and autopkgtest to run the package's own tests, as
# mmdebstrap makes it from this machine's own apt sources, kept as a tarball in the cache under a
# name that lists what it holds. Its maintainer scripts run under qemu-user.
debian_root() {
  local include=systemd-sysv,procps,autopkgtest
  local tarball="$cache/debian-root-${include//,/-}.tar"
  if [ ! -f "$tarball" ]; then
    enable_aarch64_emulation
    echo "== board debian: making the Debian arm64 root with mmdebstrap, once" >&2
    mmdebstrap --quiet --architectures=arm64 --variant=minbase --include="$include" \
      --mode=root --format=tar bookworm "$tarball.partial" - \
      </etc/apt/sources.list.d/debian.sources >&2
    mv "$tarball.partial" "$tarball"
  fi
  echo "$tarball"
}

# The commit that released 0.2.1, which board B upgrades from. Its packages, like those of 0.2.2
# and of 0.2.3 as first released, were built with CPack by its own scripts/package, reproducibly,
# with the time of its own changelog: so that commit builds its arm64 package as it was shipped,
# given the same Debian tools, in an environment that sets none of the build's options.
released_commit=1b1f6d6247d6fed95176215f57a5e18f48c6f4ba

# Builds the released arm64 package into $work/released, and prints its name and sha256.
build_released_package() {
  local tree="$work/released-source"
  rm -rf "$tree" "$work/released"
  mkdir -p "$tree"
  git -C "$project_dir" archive "$released_commit" | tar -x -C "$tree"
  if ! (cd "$tree" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$HOME" \
    bash scripts/package --into "$work/released") >"$work/released.log" 2>&1; then
    echo "cannot build the package of $released_commit:" >&2
    cat "$work/released.log" >&2
    exit 1
  fi
  rm -rf "$tree"
  (cd "$work/released" && sha256sum tovrel-watchdog_*_arm64.deb) |
    sed 's/^/== board debian upgrades from /'
}

# Board B: lays out in ROOT the Debian root with our arm64 package to install, the package that
# it upgrades when one was built, the package's own source for its tests, the sample companion
# and SCENARIO as the service that runs at every boot; the caller may add files before
# boot_debian.
debian_layout() {
  local root=$1 scenario=$2 boards_dir="$project_dir/tests/boards" tarball deb
  tarball=$(debian_root)
  rm -rf "$root"
  mkdir -p "$root"
  tar -xf "$tarball" -C "$root"
  # The board has no network: apt knows only what it is given there.
  rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
  cp "$work"/tovrel-watchdog_*_arm64.deb "$root/root/"
  if [ -d "$work/released" ]; then
    mkdir -p "$root/root/released"
    cp "$work"/released/tovrel-watchdog_*_arm64.deb "$root/root/released/"
  fi
  # The package's tests, with the control file that names its package, for autopkgtest. The tree
  # is given as built, with the list of files that its build leaves, so that autopkgtest does not
  # unpack it with dpkg-source, which the board does not have.
  mkdir -p "$root/root/source/debian"
  cp -r "$project_dir"/debian/{control,changelog,tests} "$root/root/source/debian/"
  for deb in "$work"/tovrel-watchdog_*_arm64.deb; do
    echo "$(basename "$deb") $(dpkg-deb -f "$deb" Section) $(dpkg-deb -f "$deb" Priority)"
  done >"$root/root/source/debian/files"
  mkdir -p "$root/opt/tovrel" "$root/opt/dynamic"
  chmod 755 "$root/opt/tovrel" "$root/opt/dynamic"
  cp "$work/sample-tovrel" "$root/opt/tovrel/tovrel"
  cp "$work/tovrel-watchdog-dynamic" "$root/opt/dynamic/tovrel-watchdog"
  install -m 755 "$scenario" "$root/usr/local/sbin/board-scenario"
  install -m 644 "$boards_dir/steps.sh" "$root/usr/local/lib/board-steps.sh"
  cp "$boards_dir/board-scenario.service" "$root/etc/systemd/system/"
  mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
  ln -sf ../board-scenario.service "$root/etc/systemd/system/multi-user.target.wants/"
  # The scenario has the console to itself, and the report console too: systemd's getty generator
  # would put a login on the first console of a virtual machine, hvc0.
  ln -sf /dev/null "$root/etc/systemd/system/serial-getty@ttyAMA0.service"
  ln -sf /dev/null "$root/etc/systemd/system/serial-getty@hvc0.service"
}

# Boots board B from ROOT, made into a disk image, within LIMIT seconds; its console goes to
# $work/NAME-console.log, and its report console to $work/NAME-report.log.
boot_debian() {
  local root=$1 name=$2 limit=$3 disk="$work/$2.img" loader="$work/loader.cpio.gz"
  local boards_dir="$project_dir/tests/boards"
  rm -f "$disk"
  mkfs.ext4 -q -F -L root -d "$root" "$disk" 2G >/dev/null

  # The kernel's virtio drivers are modules: a small BusyBox initramfs loads them and mounts the
  # disk as root. The root in RAM of board A would forget the installed package at each reboot.
  local initramfs="$work/loader-root"
  busybox_root "$initramfs" "$boards_dir/loader-init"
  add_report_console_modules "$initramfs"
  cp "$(kernel_drivers)/block/virtio_blk.ko" "$initramfs/modules/"
  pack_initramfs "$initramfs" "$loader"

  echo "== board $name: Debian $(cat "$root/etc/debian_version") arm64 with systemd, on" \
    "$(basename "$(kernel)")"
  # systemd shows no status on the console: on a slow boot it writes a job's progress there without
  # an end of line, to which the scenario's next line would be joined.
  boot "$(kernel)" "$loader" "console=ttyAMA0 quiet systemd.show_status=0" "$work/$name-console.log" \
    "$work/$name-report.log" "$limit" \
    -drive "file=$disk,format=raw,if=none,id=root" -device virtio-blk-device,drive=root || true
}
