# Sourced by the stages that boot a Debian kernel in QEMU with a busybox
# initramfs and run test programs in it (tests/uart/run.sh,
# tests/arm64/kernel.sh). Every function reports failure by its status.
#
#   deb_member DEB REGEX DEST      unpacks the first member of DEB whose path
#                                  matches REGEX into the file DEST
#   pack_initramfs ROOT OUT        packs the folder ROOT as a newc cpio
#   guest_start TIMEOUT RAW QEMU ARGS...
#                                  starts QEMU in the background, its stdout
#                                  and stderr into RAW, killed (SIGKILL after
#                                  10 s more) when it runs past TIMEOUT
#                                  seconds: a guest deadlocked in QEMU
#                                  ignores SIGTERM
#   far_end_on_pty BIN LABEL LOG   starts the far end BIN on the pty QEMU
#                                  names for the chardev LABEL in RAW
#   far_end_on_socket BIN PATH LOG starts the far end BIN on the Unix socket
#                                  PATH once QEMU listens there
#   guest_wait                     waits for QEMU (its status in guest_rc,
#                                  124 or 137 after the time limit) and then
#                                  for the far ends, whose logs it prints

deb_member() {
  local deb=$1 regex=$2 dest=$3 member
  member=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | awk -v r="$regex" '$0 ~ r && !found { print; found = 1 }')
  [ -n "$member" ] || { echo "$deb has no member matching $regex" >&2; return 1; }
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "$member" >"$dest.part" && [ -s "$dest.part" ] &&
    mv "$dest.part" "$dest"
}

pack_initramfs() {
  local root=$1 out=$2
  (cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) >"$out.part" && mv "$out.part" "$out"
}

guest_far_pids=()
guest_far_logs=()

guest_start() {
  local limit=$1
  guest_raw=$2
  shift 2
  guest_far_pids=()
  guest_far_logs=()
  : >"$guest_raw"
  timeout -k 10 "$limit" "$@" </dev/null >"$guest_raw" 2>&1 &
  guest_pid=$!
}

# _far_end BIN WHERE LOG
_far_end() {
  "$1" "$2" 2>"$3" &
  guest_far_pids+=($!)
  guest_far_logs+=("$3")
}

# _while_guest_starts CMD...: runs CMD every 0.1 s until it succeeds (true),
# for at most 100 tries and only while QEMU runs (false).
_while_guest_starts() {
  for _ in $(seq 100); do
    "$@" && return 0
    kill -0 "$guest_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

# _pty_named LABEL: the pty QEMU named for the chardev LABEL, in pty.
_pty_named() {
  pty=$(sed -nE "s|^char device redirected to (/dev/pts/[0-9]+) \(label $1\).*|\1|p" "$guest_raw" | head -n 1)
  [ -n "$pty" ]
}

far_end_on_pty() {
  local bin=$1 label=$2 log=$3 pty
  if _while_guest_starts _pty_named "$label"; then
    _far_end "$bin" "$pty" "$log"
    return 0
  fi
  echo "QEMU named no pty for the chardev $label" >&2
  return 1
}

far_end_on_socket() {
  local bin=$1 path=$2 log=$3
  if _while_guest_starts test -S "$path"; then
    _far_end "$bin" "unix:$path" "$log"
    return 0
  fi
  echo "QEMU did not listen on $path" >&2
  return 1
}

guest_wait() {
  local i
  wait "$guest_pid"
  guest_rc=$?
  # A far end ends when QEMU closes its end; stop one that did not.
  ((${#guest_far_pids[@]})) && sleep 0.2
  for i in "${!guest_far_pids[@]}"; do
    kill "${guest_far_pids[$i]}" 2>/dev/null
    wait "${guest_far_pids[$i]}" 2>/dev/null
    cat "${guest_far_logs[$i]}"
  done
  return 0
}
