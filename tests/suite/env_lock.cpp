/*
 * One process-wide mutex serialises changes to the environment, and callers own it through the
 * returned lock object.
 */
#include "suite/env_lock.hpp"

namespace suite {
namespace {

std::mutex env_lock;

}  // namespace

std::unique_lock<std::mutex> acquire_env_lock() { return std::unique_lock<std::mutex>(env_lock); }

std::unique_lock<std::mutex> try_acquire_env_lock() { return std::unique_lock<std::mutex>(env_lock, std::try_to_lock); }

}  // namespace suite
