# Sourced by the Wine scripts: a headless Wine for console programs.
# WINEPREFIX defaults to one folder per user under /tmp; the CI run makes a fresh one of its own.
: "${WINEPREFIX:=/tmp/zel-io-wine-$(id -u)}"
export WINEPREFIX
# No debug chatter on stderr (the program's log lines go there), and no Mono, Gecko or menu builder.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
WINE64=/usr/lib/wine/wine64

# Boots the prefix once and leaves a persistent wineserver with Wine's services running. The server
# and services get /dev/null as their streams and no lock descriptor: they outlive this call and
# would otherwise hold a caller's pipes open (a test waiting for end of output would wait forever) and
# print their object table when a pty peer hangs up. `linger` is the server's idle time in seconds
# after its last client, empty for "until wineserver -k".
wine_boot() {
  linger=${1-}
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    # Each step only after the one before it worked, and a prefix is marked booted only once it is:
    # the caller may test this function in a condition, where a failed step would not stop it.
    if [ ! -f "$WINEPREFIX/.zel-booted" ]; then
      wineserver "-p$linger" 9>&- && "$WINE64" wineboot --init 9>&- && touch "$WINEPREFIX/.zel-booted"
    elif ! wineserver -k0 2>/dev/null; then
      # The prefix exists but no server runs for it (wineserver -k0 sends no signal and fails then).
      # wineboot starts the services here rather than in the caller's program.
      wineserver "-p$linger" 9>&- && "$WINE64" wineboot 9>&-
    fi
  ) 9>"$WINEPREFIX.lock" </dev/null >/dev/null 2>&1
}
