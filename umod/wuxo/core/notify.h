// Readiness for a service manager that asked to be told (systemd's Type=notify: NOTIFY_SOCKET).
#pragma once

// Sends "READY=1" once start-up is over; does nothing when no one asked.
void notify_ready(void);
