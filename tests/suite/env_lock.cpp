#include "suite/env_lock.hpp"

namespace suite {

std::unique_lock<std::mutex> acquire_env_lock() {
  static std::mutex env_lock;
  return std::unique_lock<std::mutex>(env_lock);
}

}  // namespace suite
