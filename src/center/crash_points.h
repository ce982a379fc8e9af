// Named points on a chat step's way through the client, where a test build of the program ends
// itself on the spot (as a power cut would) to show that no step runs twice and no receipt is
// lost. The program itself sets no hook: each point is then one relaxed load.
#pragma once

#include <string_view>

namespace zelt::crash {

using Hook = void (*)(std::string_view point);

// Set once, before any thread that reaches a point starts.
void setHook(Hook hook) noexcept;
void at(std::string_view point);

}  // namespace zelt::crash
