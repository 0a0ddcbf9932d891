#pragma once

namespace tarvolin::desktop {

// The desktop program: command line, single-instance lock, logging, the
// application. Returns the process's exit code.
int desktop_main(int argc, char** argv);

}  // namespace tarvolin::desktop
