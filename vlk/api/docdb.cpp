// Drive command pass-through.
#include <cstdio>
#include <cstring>
#include <string>

#include "../platform.h"
#include "../scsi_text.h"
#include "call_log.h"
#include "master_work.h"
#include "vlk_docdb.h"

namespace {
// Holds "(sense KK/AA/QQ)", which is 16 characters plus the terminator.
const size_t SENSE_TEXT_SIZE = 32;
}  // namespace

// Any opcode not listed here, for example 0x00, gets DC_BUF_NONE.
char buftype_from_cdb(vlk_u8 opcode)
{
    switch (opcode) {
    case 0x3C:  // READ BUFFER
    case 0x4D:  // LOG SENSE
    case 0x12:  // INQUIRY
        return DC_BUF_IN;
    case 0x4C:  // LOG SELECT
    case 0x3B:  // WRITE BUFFER
        return DC_BUF_OUT;
    default:
        return DC_BUF_NONE;
    }
}

// Null when the primary port is not present; the secondary port is never used as a fallback.
port_t *disk_primary(disk_t *pd)
{
    return pd->d_port[0].p_present ? &pd->d_port[0] : nullptr;
}

int disk_primarynode(const disk_t *pd) { return pd->d_port[0].p_node; }
int disk_secondarynode(const disk_t *pd) { return pd->d_port[1].p_node; }

status_t disk_docdb(disk_t *pd, docdb_t *dc)
{
    vlk::note_call("disk_docdb");
    if (!pd || !dc)
        return TE_INVAL;
    // When the request is refused, dc already holds the failure text, zeroed sense data and
    // TE_FAIL, and nothing reaches the drive.
    if (vlk::refused_for_lost_mastership(pd, dc))
        return TE_FAIL;
    return vlk::platform().drives->drive_command(pd, dc);
}

// Joins the platform error text, the sense description and the raw sense codes with sep, skipping
// parts that are empty. When all parts are empty, it writes "status N".
int docdb_errtext_n(const docdb_t *dc, char *text, size_t size, const char *sep)
{
    // Nothing is written in this case, and the result reports a cut.
    if (!text || size == 0)
        return 1;
    std::string out;
    auto add = [&](const std::string &part) {
        if (part.empty())
            return;
        if (!out.empty())
            out += sep;
        out += part;
    };
    add(dc->dc_hdr.io_ertxt);
    vlk::SenseCodes c;
    if (vlk::sense_codes(dc->dc_sense, sizeof(dc->dc_sense), &c)) {
        add(vlk::sense_text(c));
        char buf[SENSE_TEXT_SIZE];
        snprintf(buf, sizeof(buf), "(sense %02X/%02X/%02X)", c.key, c.asc, c.ascq);
        add(buf);
    }
    if (out.empty())
        out = "status " + std::to_string(dc->dc_status);
    snprintf(text, size, "%s", out.c_str());
    // A 600-character text written into 512 bytes keeps 511 characters plus the terminator and
    // returns 1.
    return out.size() >= size ? 1 : 0;
}

// The truncation flag is dropped.
void docdb_errtext(const docdb_t *dc, char *text, const char *sep)
{
    docdb_errtext_n(dc, text, DOCDB_ERRTEXT_SIZE, sep);
}
