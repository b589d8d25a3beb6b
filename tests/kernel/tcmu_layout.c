/*
 * Collects, in a C translation unit that can include the kernel's target_core_user header, the
 * byte offsets of the mailbox and command-entry fields along with that header's sizes, opcode mask
 * and flag bits, so C++ code can reach the shared ring through plain offsets.
 */
#include "tcmu_layout.h"

#include <linux/target_core_user.h>

/* Every value is an offsetof, a sizeof or a header constant fixed at compile time, so rebuilding
   against a changed header updates the table. */
const struct tcmu_layout tcmu_layout = {
    .mb_version = offsetof(struct tcmu_mailbox, version),
    .mb_flags = offsetof(struct tcmu_mailbox, flags),
    .mb_cmdr_off = offsetof(struct tcmu_mailbox, cmdr_off),
    .mb_cmdr_size = offsetof(struct tcmu_mailbox, cmdr_size),
    .mb_cmd_head = offsetof(struct tcmu_mailbox, cmd_head),
    .mb_cmd_tail = offsetof(struct tcmu_mailbox, cmd_tail),
    .hdr_len_op = offsetof(struct tcmu_cmd_entry, hdr.len_op),
    .hdr_uflags = offsetof(struct tcmu_cmd_entry, hdr.uflags),
    .req_iov_cnt = offsetof(struct tcmu_cmd_entry, req.iov_cnt),
    .req_cdb_off = offsetof(struct tcmu_cmd_entry, req.cdb_off),
    .req_iov = offsetof(struct tcmu_cmd_entry, req.iov),
    .rsp_scsi_status = offsetof(struct tcmu_cmd_entry, rsp.scsi_status),
    .rsp_read_len = offsetof(struct tcmu_cmd_entry, rsp.read_len),
    .rsp_sense_buffer = offsetof(struct tcmu_cmd_entry, rsp.sense_buffer),
    .iovec_size = sizeof(struct iovec),
    .sense_buffer_size = TCMU_SENSE_BUFFERSIZE,
    .op_mask = TCMU_OP_MASK,
    .op_cmd = TCMU_OP_CMD,
    .mailbox_version = TCMU_MAILBOX_VERSION,
    .cap_read_len = TCMU_MAILBOX_FLAG_CAP_READ_LEN,
    .uflag_read_len = TCMU_UFLAG_READ_LEN,
};
