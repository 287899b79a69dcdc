// Test helper: running a task that has no error of its own with Runtime::block_on.
#pragma once

#include <utility>

#include "base/runtime.hpp"

namespace tovrin::testing {

/// `task` as one whose value is a Result, which is what `Runtime::block_on` takes.
template <class T>
Task<Result<T>> boxed(Task<T> task) {
  co_return co_await std::move(task);
}

}  // namespace tovrin::testing
