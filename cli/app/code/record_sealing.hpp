// The task record files' sealing, wired to the process-wide sealing key: lines
// are sealed while a key is set, and sealed lines open with it.
#pragma once

#include <memory>

#include "cli/agent/turn/record.hpp"

namespace tovrin::app {

/// The sealing every task record file of this process uses: `seal` seals with
/// the process-wide key when one is set (else leaves the text plain), `open`
/// opens with it. One shared value; any thread.
std::shared_ptr<const agent::LineSealing> record_line_sealing();

}  // namespace tovrin::app
