#include "platform/thread_name.hpp"

#include <pthread.h>

namespace tarvolin::platform {

void set_current_thread_name(const std::string& name) {
    constexpr std::size_t kKernelLimit = 15;  // TASK_COMM_LEN without the terminator
    pthread_setname_np(pthread_self(), name.substr(0, kKernelLimit).c_str());
}

}  // namespace tarvolin::platform
