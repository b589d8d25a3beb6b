// A simulated drive answering SCSI commands: READ BUFFER error history (mode 1Ch) and LOG SELECT of
// the Application Client page. Its state lives in <sim dir>/drives/<WWN>/ and is shared by every
// node's process under a file lock:
//   state          error-history I_T nexus, snapshot and read count (one padded line, rewritten in
//                  place); locked for each command
//   trace          one line per command received
//   acl_page.bin   the Application Client page as LOG SENSE would return it
//   acl_last.bin   the last LOG SELECT parameter list received
#pragma once

#include <cstdint>
#include <string>

#include "description.h"
#include "drive_files.h"

namespace vlk::sim {

struct ScsiOutcome {
    int status = 0;          // TE_PASS, TE_CHKCOND, or a transport status
    uint32_t xfer = 0;       // bytes transferred
    uint8_t key = 0, asc = 0, ascq = 0;
    std::string text;        // transport failure text
};

struct DriveRuntime {
    int nexus = -1;          // node holding the error-history I_T nexus
    bool snapshot = false;
    uint64_t size = 0;       // snapshot length
    uint32_t reads = 0;      // data reads since the snapshot
};

std::string drive_dir(const std::string &sim_dir, uint64_t wwn);
void reset_runtime(const std::string &sim_dir, uint64_t wwn);

// Runs one command on `io_node` (the initiator port of the I_T nexus) and adds it to the trace.
// buf is the host's data buffer of buflen bytes. `files` keeps the drive's files open between
// commands.
ScsiOutcome run_drive_command(DriveFiles &files, const std::string &sim_dir, const DriveDesc &d, int io_node,
                              const uint8_t *cdb, uint8_t *buf, uint32_t buflen);

// Adds a command answered without reaching the drive to its trace, under the drive's lock.
void record_answered_command(DriveFiles &files, const std::string &sim_dir, uint64_t wwn, int io_node,
                             const uint8_t *cdb, uint32_t buflen, const ScsiOutcome &o);

}  // namespace vlk::sim
