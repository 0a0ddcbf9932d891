#pragma once
// The desktop program's entry and its packaged-build switch.

namespace tarvolin::desktop {

// True in the packaged build: no console output, no logging, no developer
// tools in the window, and icons looked for beside the program first.
#ifdef TARVOLIN_PACKAGED
inline constexpr bool kSilentMode = true;
#else
inline constexpr bool kSilentMode = false;
#endif

// The desktop program: command line, single-instance lock, logging, the
// application. Returns the process's exit code.
int desktop_main(int argc, char** argv);

}  // namespace tarvolin::desktop
