# Sourced: apt for arm64 packages with a state and cache of its own, so the
# host's package database and architecture list stay as they are. Packages
# are only downloaded (and unpacked by the caller with dpkg-deb -x), never
# installed: an arm64 library installed here would pull libc6:arm64 and
# upgrade the host's libc.
#
#   arm64_apt_init DIR          the private state goes under DIR
#   arm64_apt_update            reads the host's sources for arm64 (3 tries)
#   arm64_apt_depends PKG       the packages PKG depends on, one a line
#   arm64_apt_download DEST PKG...   downloads PKG:arm64 ... into DEST
#   arm64_apt_forget_lists      drops the lists once the downloads are done

arm64_apt_init() {
  arm64_apt_dir=$1
  mkdir -p "$arm64_apt_dir/lists/partial" "$arm64_apt_dir/cache/archives/partial"
  [ -f "$arm64_apt_dir/status" ] || : >"$arm64_apt_dir/status"
  arm64_apt_opts=(
    -o "Dir::State=$arm64_apt_dir" -o "Dir::State::Lists=$arm64_apt_dir/lists"
    -o "Dir::State::status=$arm64_apt_dir/status" -o "Dir::Cache=$arm64_apt_dir/cache"
    -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64"
    -o "Acquire::Languages=none" -o "APT::Sandbox::User=root"
  )
}

arm64_apt_update() {
  local attempt
  for attempt in 1 2 3; do
    if apt-get "${arm64_apt_opts[@]}" update -qq >"$arm64_apt_dir/update.log" 2>&1; then return 0; fi
    [ "$attempt" -eq 3 ] && { cat "$arm64_apt_dir/update.log" >&2; return 1; }
    sleep 5
  done
}

arm64_apt_depends() {
  apt-cache "${arm64_apt_opts[@]}" depends "$1" 2>/dev/null |
    awk '$1 == "Depends:" { sub(/:arm64$/, "", $2); print $2 }'
}

arm64_apt_download() {
  local dest=$1
  shift
  (cd "$dest" && apt-get "${arm64_apt_opts[@]}" download -qq "${@/%/:arm64}")
}

arm64_apt_forget_lists() {
  rm -rf "$arm64_apt_dir/lists"
}
