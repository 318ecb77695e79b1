# Where the windows of run.sh and viewer.sh go, for both to source: your Wayland desktop, your
# X display, or (run.sh only) a virtual X display started for the purpose.

# True when WAYLAND_DISPLAY names a compositor that takes connections.
wayland_reachable() {
  [[ -n "${WAYLAND_DISPLAY:-}" ]] || return 1
  local socket=$WAYLAND_DISPLAY
  [[ "$socket" == /* ]] || socket="${XDG_RUNTIME_DIR:-/nonexistent}/$socket"
  [[ -S "$socket" ]] || return 1
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
    "$socket" 2>/dev/null
}

# True when DISPLAY names an X server that answers.
x_reachable() {
  [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1
}

# Prints the desktop a window opens on: "wayland" (preferred when both answer, as the
# application itself prefers it), "x11", or nothing when there is none. NIVRA_DESKTOP=x11 or
# NIVRA_DESKTOP=wayland allows only that one, as it does for the application.
window_desktop() {
  case "${NIVRA_DESKTOP:-}" in
    x11) x_reachable && echo x11 ;;
    wayland) wayland_reachable && echo wayland ;;
    *)
      if wayland_reachable; then
        echo wayland
      elif x_reachable; then
        echo x11
      fi
      ;;
  esac
  return 0
}

# Gives the application a desktop and says which: yours, or else a virtual X display started
# here (its process id in virtual_display_pid, for the caller to stop). Exports the settings
# that put the application's windows and its screen, input and clipboard on that desktop.
open_window_display() {
  virtual_display_pid=
  case "$(window_desktop)" in
    wayland)
      export NIVRA_DESKTOP=wayland GDK_BACKEND=wayland
      echo "Nivra Remote opens on your Wayland desktop ($WAYLAND_DISPLAY)."
      ;;
    x11)
      export NIVRA_DESKTOP=x11 GDK_BACKEND=x11
      echo "Nivra Remote opens on your X display $DISPLAY."
      ;;
    *)
      start_virtual_display || return 1
      echo "No display was available: the application runs on the virtual display $DISPLAY."
      echo "See it with: DISPLAY=$DISPLAY gst-launch-1.0 ximagesrc num-buffers=1 ! videoconvert ! pngenc ! filesink location=app.png"
      ;;
  esac
}

# Starts Xvfb on the first free display from :90 and points everything at it alone.
start_virtual_display() {
  local n
  for n in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break
  done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  virtual_display_pid=$!
  unset WAYLAND_DISPLAY
  export DISPLAY=":$n" NIVRA_DESKTOP=x11 GDK_BACKEND=x11
  for _ in $(seq 100); do
    x_reachable && return 0
    sleep 0.1
  done
  echo "the virtual display $DISPLAY did not start (Xvfb)" >&2
  return 1
}
