#include "platform/console.hpp"

#include <windows.h>

namespace tarvolin::platform {

void use_utf8_console() {
    // Fails harmlessly without a console (output redirected to a file or pipe).
    ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace tarvolin::platform
