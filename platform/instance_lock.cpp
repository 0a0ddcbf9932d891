/*
 * Places the lock file directly in the folder that app_config_dir() returns.
 */
#include "platform/instance_lock.hpp"

#include "platform/paths.hpp"

namespace tarvolin::platform {

std::filesystem::path InstanceLock::lock_file_path() { return app_config_dir() / "tarvolin.lock"; }

}  // namespace tarvolin::platform
