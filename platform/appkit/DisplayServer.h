#pragma once

#include <sys/types.h>

#include <optional>

// The display server the app shows its windows on: the process at the other end of the socket of
// $WAYLAND_DISPLAY, else of the X display of $DISPLAY (the socket /tmp/.X11-unix/X<n>, on disk or abstract).
// Nothing without a display (an offscreen run) or when the socket does not answer.
class DisplayServer {
  public:
    static std::optional<pid_t> pid();
    // The same for a given Wayland display name and X display ("" for none), with $XDG_RUNTIME_DIR as given.
    static std::optional<pid_t> pidOf(const char* waylandDisplay, const char* xDisplay,
                                      const char* runtimeDir);
};
