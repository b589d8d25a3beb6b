// What a drive's CHECK CONDITION means to the command's caller, read as the kernel's error handler
// and sg3-utils read it, and how many bytes a command moved given what the driver reported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlk::host {

enum class CheckVerdict {
    Recovered,  // RECOVERED ERROR: the command completed, its data and length stand
    Retry,      // UNIT ATTENTION, or a deferred error of an earlier command: this one did not run
    NotRun,     // refused before it ran (ILLEGAL REQUEST, NOT READY, DATA PROTECT): nothing moved
    Failed,     // failed while it ran (MEDIUM ERROR, HARDWARE ERROR, ABORTED COMMAND...), or sense
                // that cannot be read
};

CheckVerdict check_verdict(const uint8_t *sense, size_t len);

// The bytes moved of `requested`, from the driver's residual. A command that ended GOOD, or with a
// recovered error, moved requested - residual. On CHECK CONDITION the SCSI generic driver passes
// on whatever residual the adapter's driver set, and many (scsi_debug, the target core's loopback)
// set none: 0 there says nothing, and a failed command counts as having moved nothing unless a
// residual was set. A command refused before it ran moved nothing whatever the residual.
uint32_t transferred_length(bool good, CheckVerdict verdict, uint32_t requested, int residual);

}  // namespace vlk::host
