// Named points on a chat step's way through the client, where a test build of the program ends
// itself on the spot (as a power cut would) to show that no step runs twice and no receipt is
// lost. The program itself sets no hook: each point is then one relaxed load.
#pragma once

#include <array>
#include <string_view>

namespace zelt::crash {

// Every point, in the order a step passes them.
inline constexpr std::array<std::string_view, 9> kPoints = {
    "poll-received",        // a poll reply has arrived, before its step is looked at
    "intent-saved",         // the receipt of intent is on disk, the step not started
    "task-started",         // a "files" step's task has started
    "artifact-file-written",  // a "create_file" step's file is on disk, its record not yet
    "artifact-recorded",      // the artifact's record is on disk, the step not ended
    "action-ended",         // the step has its outcome; its receipt is not saved yet
    "receipt-saved",        // the receipt is on disk, not posted yet
    "receipt-acknowledged", // the center took the receipt; the file is still there
    "receipt-deleted",      // the file is gone
};

using Hook = void (*)(std::string_view point);

// Set once, before any thread that reaches a point starts.
void setHook(Hook hook) noexcept;
void at(std::string_view point);

}  // namespace zelt::crash
