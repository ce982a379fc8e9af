// The computer's host name, which names this computer at the account center.
#pragma once

#include <string>

#include "core/error.h"

namespace zelt {

// The host name as UTF-8 (Linux: gethostname; Windows: the DNS host name of
// GetComputerNameExW). Error "无法读取计算机名" when the system does not give it.
Result<std::string> hostName();

}  // namespace zelt
