#pragma once

#include "platform/unique_fd.hpp"

namespace vesk {

using platform::UniqueFd;

}  // namespace vesk
