// Management calls and drive commands made through the platform calls, as node $VLK_NODE.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "collect/docdb_request.h"
#include "command.h"
#include "sim/file_util.h"
#include "vlk_cxx.h"
#include "vlk_docdb.h"
#include "vlk_sys.h"

using namespace vlk::sim;

namespace vlk_sim {

namespace {
const uint32_t COMMAND_TIMEOUT_MS = 30000;
// Error history is read in pieces of this size, and a piece that comes back short ends the read.
const uint32_t HISTORY_PIECE = 262144;  // bytes per error-history read
const size_t ACL_PARAMETER_TEXT = 252;  // text bytes in one Application Client parameter
const size_t ACL_PARAMETER_SIZE = 256;
const size_t MAX_ACL_PARAMETERS = 16;

// Sends the disk-show management call for all drives, narrowed to one WWN when wwn= is given, and
// prints one line per drive returned. The error text is copied before the request is freed,
// because it lives inside the request.
int cmd_showpd(const Args &args)
{
    auto kv = kv_args(args, 1);
    auto *req = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW, sizeof(pdscmd_t)));
    if (!req)
        throw std::runtime_error("out of memory");
    pdspec_all(&req->pscmd_spec);
    if (kv.count("wwn"))
        req->pscmd_spec.ps_wwn = parse_wwn(kv["wwn"]);
    if (vlkcall(&req) != 0) {
        std::string err = req->mc.mc_ertxt;
        mcall_free(req);
        throw std::runtime_error("showpd failed: " + err);
    }
    printf("%u drives\n", req->pscmd_count);
    for (vlk_u32 i = 0; i < req->pscmd_count; i++) {
        disk_t *pd = &req->pscmd_disks[i];
        printf("%016" PRIX64 " id=%u pos=%u:%u:%u %s %s %s %s primary=%d secondary=%d path=%d state=%u failed=%" PRIu64
               "\n",
               pd->d_wwn, pd->d_id, pd->d_jpos.jp_jbid, pd->d_jpos.jp_sled, pd->d_jpos.jp_disk, pd->d_vendor_id,
               pd->d_devid, pd->d_prod_rev_level, pd->d_serial_num, disk_primarynode(pd), disk_secondarynode(pd),
               disk_primary(pd) ? 1 : 0, pd->d_overall_state.ds_state, pd->d_overall_state.ds_failed_flags);
    }
    mcall_free(req);
    return 0;
}

// Owns a direct disk-show request for one WWN and frees it when destroyed. Construction throws if
// the call fails or returns no drive, so pd() points at the first returned drive for as long as
// the object lives.
struct OneDrive {
    pdscmd_t *req = nullptr;
    explicit OneDrive(uint64_t wwn)
    {
        req = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW_DIRECT, sizeof(pdscmd_t)));
        pdspec_all(&req->pscmd_spec);
        req->pscmd_spec.ps_wwn = wwn;
        if (vlkcall(&req) != 0)
            throw std::runtime_error(std::string("showpd failed: ") + req->mc.mc_ertxt);
        if (req->pscmd_count < 1)
            throw std::runtime_error("no drive " + wwn_text(wwn));
    }
    ~OneDrive() { mcall_free(req); }
    disk_t *pd() { return &req->pscmd_disks[0]; }
};

// A drive command request with its data buffer, as the daemon holds one.
docdb_t *buffer_of(docdb_request &r, size_t buflen)
{
    if (!r.get())
        throw std::runtime_error("drive command request allocation failed");
    r.get()->dc_buflen = (vlk_u32)buflen;
    return r.get();
}

// Routes a drive command to the drive's primary path. The node, port handle, drive id and a 30
// second timeout are filled in before disk_docdb runs it. A nonzero status becomes an exception
// carrying the status and the command's error text, labelled with what.
void send(disk_t *pd, docdb_t *dc, const char *what)
{
    port_t *port = disk_primary(pd);
    if (!port)
        throw std::runtime_error("drive has no primary path");
    dc->dc_hdr.io_node = (vlk_u8)disk_primarynode(pd);
    dc->dc_handle = reinterpret_cast<void *>(port->p_handle);
    dc->dc_pdid = pd->d_id;
    dc->dc_msec = COMMAND_TIMEOUT_MS;
    if (status_t st = disk_docdb(pd, dc); st != 0) {
        char text[DOCDB_ERRTEXT_SIZE];
        docdb_errtext_n(dc, text, sizeof(text), " ");
        throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(st) + ": " + text);
    }
}

// Three commands share one request buffer: a snapshot, then reads that collect the history piece
// by piece, then a clear. The file is written only after the clear succeeds, so a failure at any
// step leaves out=FILE untouched.
int cmd_read_history(const Args &args)
{
    OneDrive drive(parse_wwn(need(args, 1, "WWN")));
    auto kv = kv_args(args, 2);
    if (!kv.count("out"))
        throw Usage("read-history: out=FILE is required");
    const uint32_t piece = HISTORY_PIECE;
    docdb_request r(piece);
    docdb_t *dc = buffer_of(r, piece);
    dc->dc_buftype = buftype_from_cdb(0x3C);
    uint8_t create[10] = {0x3C, 0x1C, 0x03, 0, 0, 0, 0, 0, 0, 0};
    memcpy(dc->dc_cdb, create, sizeof(create));
    send(drive.pd(), dc, "snapshot");
    std::string bytes;
    for (uint32_t offset = 0;; offset += piece) {
        // Bytes 3 to 5 carry the offset and bytes 6 to 8 the piece length, both big-endian. For
        // example, the second pass is at offset 262144 and puts 0x04 0x00 0x00 in the offset
        // bytes.
        uint8_t read[10] = {0x3C, 0x1C, 0x80, (uint8_t)(offset >> 16), (uint8_t)(offset >> 8), (uint8_t)offset,
                            (uint8_t)(piece >> 16), (uint8_t)(piece >> 8), (uint8_t)piece, 0};
        memcpy(dc->dc_cdb, read, sizeof(read));
        send(drive.pd(), dc, "read");
        // At most one piece is appended, even if the transfer length reports more. A transfer
        // shorter than a piece ends the loop, so a history whose size is an exact multiple of the
        // piece ends only when a later read comes back short.
        bytes.append(reinterpret_cast<const char *>(dc->dc_buffer), std::min(dc->dc_xferedlen, piece));
        if (dc->dc_xferedlen < piece)
            break;
    }
    uint8_t clear[10] = {0x3C, 0x1C, 0xFF, 0, 0, 0, 0, 0, 0, 0};
    memcpy(dc->dc_cdb, clear, sizeof(clear));
    send(drive.pd(), dc, "clear");
    write_file_atomic(kv["out"], bytes);
    printf("%zu bytes\n", bytes.size());
    return 0;
}

// Splits TEXT into 252-byte chunks, one per 256-byte parameter after a 4-byte page header, with
// always at least one parameter. For example, 300 characters give 2 parameters and len = 4 + 512 =
// 516. Exactly 252 characters also give 2, with the second carrying no text. From 4032 characters
// up, 17 parameters would be needed, so the text is refused.
int cmd_stamp(const Args &args)
{
    OneDrive drive(parse_wwn(need(args, 1, "WWN")));
    std::string text = need(args, 2, "TEXT");
    size_t npar = text.size() / ACL_PARAMETER_TEXT + 1;
    size_t len = 4 + npar * ACL_PARAMETER_SIZE;
    if (npar > MAX_ACL_PARAMETERS)
        throw Usage("stamp: text too long");
    docdb_request r(len);
    docdb_t *dc = buffer_of(r, len);
    dc->dc_buftype = buftype_from_cdb(0x4C);
    uint8_t *b = dc->dc_buffer;
    // Zero-filling first pads the last chunk and any parameter that carries no text.
    memset(b, 0, len);
    b[0] = 0x0F;
    // Bytes 2 and 3 hold the length after the header, big-endian; in the 300-character example
    // that is 512.
    b[2] = (uint8_t)((len - 4) >> 8);
    b[3] = (uint8_t)(len - 4);
    for (size_t i = 0; i < npar; i++) {
        uint8_t *p = b + 4 + i * ACL_PARAMETER_SIZE;
        p[0] = 0x10;
        // Byte 1 of each parameter is its index. The 0xFC in byte 3 equals ACL_PARAMETER_TEXT, the
        // text length that every parameter claims.
        p[1] = (uint8_t)i;
        p[2] = 0x83;
        p[3] = 0xFC;
        if (i * ACL_PARAMETER_TEXT < text.size())
            memcpy(p + 4, text.data() + i * ACL_PARAMETER_TEXT,
                   std::min(ACL_PARAMETER_TEXT, text.size() - i * ACL_PARAMETER_TEXT));
    }
    // Bytes 7 and 8 carry the whole transfer length, big-endian.
    uint8_t cdb[10] = {0x4C, 0x01, 0x40, 0, 0, 0, 0, (uint8_t)(len >> 8), (uint8_t)len, 0};
    memcpy(dc->dc_cdb, cdb, sizeof(cdb));
    send(drive.pd(), dc, "LOG SELECT");
    printf("%u bytes written\n", dc->dc_xferedlen);
    return 0;
}

// A negative master number is reported as unknown.
int cmd_mastership(const Args &)
{
    int master = vlk_master_node();
    if (master < 0)
        printf("master: unknown\n");
    else
        printf("master: node %d\n", master);
    printf("this node: %d (%s)\n", vlk_this_node(), vlk_this_node_is_master() ? "master" : "not master");
    return 0;
}
}  // namespace

const std::vector<Command> &platform_call_commands()
{
    static const std::vector<Command> commands = {
        {"showpd", "through the platform calls (as node $VLK_NODE):",
         "  showpd [wwn=W]                        the disk-show management call\n", cmd_showpd},
        {"read-history", "through the platform calls (as node $VLK_NODE):",
         "  read-history WWN out=FILE             snapshot, read and clear through disk_docdb\n", cmd_read_history},
        {"stamp", "through the platform calls (as node $VLK_NODE):",
         "  stamp WWN TEXT                        write TEXT into the drive's Application Client page\n", cmd_stamp},
        {"mastership", "through the platform calls (as node $VLK_NODE):",
         "  mastership                            the master node, and whether this node is it\n", cmd_mastership},
    };
    return commands;
}

}  // namespace vlk_sim
