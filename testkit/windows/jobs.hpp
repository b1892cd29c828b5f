#pragma once

#include "platform/containment.hpp"
#include "platform/process_id.hpp"

// Each child runs in a job object of its own (platform/containment.hpp),
// which every process it starts joins too; the job is how its leftovers are
// found and ended.
namespace testkit::jobs {

// With lock_running_children() held, as the child is registered: the job of
// the child `pid`, until its owner is gone. The job stays the owner's.
void add(platform::process_id pid, platform::Containment* job);
void remove(platform::process_id pid) noexcept;

}  // namespace testkit::jobs
