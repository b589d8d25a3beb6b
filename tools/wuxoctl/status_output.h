// wuxoctl status as a table for a terminal, or as JSON for scripts.
#pragma once

#include <string>

#include "drive_status.h"

namespace wuxoctl {

std::string status_text(const SystemStatus &s, bool overdue_only);
std::string status_json(const SystemStatus &s, bool overdue_only);

}  // namespace wuxoctl
