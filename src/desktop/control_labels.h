// The control-labels helper: the accessible names of buttons without a caption, read through UI
// Automation in a second, short-lived run of the client's own executable (the single argument
// "--desktop-control-labels"), so that a hanging or crashing target application can neither
// block nor crash the client.
//
// Protocol: the request on standard input is one JSON object {"window": <handle>, "buttons":
// [<handle>, ...]} of at most 4096 bytes; the answer on standard output is one JSON object from
// control id ("c" + the handle in lower-case hexadecimal) to label, then a line feed, with exit
// code 0. Any failure is exit code 1 with nothing written. The caller never reports an error: a
// failed, slow or nonsensical helper only means that no labels are added.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace zelt {

inline constexpr std::string_view kControlLabelsSwitch = "--desktop-control-labels";

struct ControlLabelsRequest {
  std::uint64_t window = 0;
  std::vector<std::uint64_t> buttons;

  static constexpr auto jsonFields = std::make_tuple(jsonField("window", &ControlLabelsRequest::window),
                                                     jsonField("buttons", &ControlLabelsRequest::buttons));
};

using ControlLabels = std::map<std::string, std::string>;

// The helper's request from a stream: at most 4096 bytes, strict JSON (unknown keys refused,
// exactly one value), a window that is not 0 and 1..96 buttons.
Result<ControlLabelsRequest> decodeControlLabels(std::istream& in);

// The helper's answer checked by the caller: exactly one JSON object of strings, at most 96
// entries, keys at most 32 bytes, values at most 128 bytes, nothing after it.
std::optional<ControlLabels> parseControlLabels(std::string_view output);

// The caller side: runs the helper program (the client's own executable for
// isolatedControlLabels) with the request, for at most 3 seconds (then it is killed), keeping
// 16384 bytes of each output and waiting at most 100 ms for its pipes once it has ended. None for
// a failed start, a non-zero exit, the time limit or an answer that is not valid.
std::optional<ControlLabels> isolatedControlLabels(std::uint64_t window, const std::vector<std::uint64_t>& buttons);
std::optional<ControlLabels> controlLabelsFrom(const std::filesystem::path& helper, std::uint64_t window,
                                               const std::vector<std::uint64_t>& buttons);

// The helper side on the process's standard input and output; returns the exit code.
int runControlLabelsHelper();
// The same on given streams (the helper side's logic; the platform part reads the labels).
int runControlLabelsHelper(std::istream& in, std::ostream& out);

// The control id of a window handle: "c" + lower-case hexadecimal without leading zeros.
std::string controlId(std::uint64_t handle);

// Platform part of the helper: makes the standard handles non-inheritable, then reads the
// labels of the buttons (in request order; a button that is not a "Button" of the window, or has
// no usable name, is left out). None when the helper cannot work here (no UI Automation).
std::optional<ControlLabels> readButtonLabels(const ControlLabelsRequest& request);

// Puts the standard input and output in binary mode where the system distinguishes it (Windows
// text mode would end the input at a Ctrl+Z byte and add carriage returns to the answer).
void binaryStandardStreams();

// Makes the process's standard input, output and error non-inheritable, so that programs started
// later cannot hold the caller's pipes open. Error "无法隔离软件启动通信句柄".
Error detachLaunchHandles();

}  // namespace zelt
