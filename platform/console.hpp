#pragma once
// The console's output encoding.

namespace tarvolin::platform {

// Makes the console show UTF-8 output as such (the banner's box characters).
// Linux terminals already do: a no-op there.
void use_utf8_console();

}  // namespace tarvolin::platform
