// Start-up: waiting for the platform services the daemon needs.
#pragma once

#include "vlk_ioctl.h"

// Steps 2 to 10 of the start-up: returns once every service is there, with mynode and sys_sn set.
void wait_for_platform(const char *program);
// The node information record, kept for the life of the process.
extern cinfo_t *node_info;
