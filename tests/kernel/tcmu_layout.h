/* The layout of target_core_user's mailbox and command entries, taken from the kernel's own
 * header by a C translation unit (tcmu_layout.c): the header does not compile as C++ (its inline
 * functions convert to an enum, and its linux/uio.h clashes with the C library's iovec). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tcmu_layout {
    /* offsets in the mailbox */
    size_t mb_version, mb_flags, mb_cmdr_off, mb_cmdr_size, mb_cmd_head, mb_cmd_tail;
    /* offsets in a command entry */
    size_t hdr_len_op, hdr_uflags, req_iov_cnt, req_cdb_off, req_iov, rsp_scsi_status, rsp_read_len,
        rsp_sense_buffer;
    size_t iovec_size, sense_buffer_size;
    uint32_t op_mask, op_cmd, mailbox_version, cap_read_len, uflag_read_len;
};

extern const struct tcmu_layout tcmu_layout;

#ifdef __cplusplus
}
#endif
