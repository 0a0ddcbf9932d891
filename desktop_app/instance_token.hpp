#pragma once
// The per-run secret by which the window tells this process's own server
// from any other program that answers on the same address. Any thread;
// make_instance_token throws when the system's random source fails.

#include <string>

namespace tarvolin::desktop {

// The reply header that carries the secret on every reply of our server.
inline constexpr const char* kInstanceHeader = "X-Tarvolin-Instance";

// 32 hexadecimal digits from the system's random source.
std::string make_instance_token();

}  // namespace tarvolin::desktop
