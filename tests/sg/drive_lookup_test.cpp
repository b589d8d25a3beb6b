// A Linux node finds its drives through the index of the last discovery, by WWN and by /dev/sgN
// number. After a drive is replaced at the same number, taken away or added, the eligibility
// query, the cage list and the drive commands must find what the node's next disk-show found.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/host_pieces.h"
#include "sg_env.h"
#include "vlk_docdb.h"

using namespace wuxo_sg;

namespace {

const uint64_t A = 0x5000C50000000E00ull, B = 0x5000C50000000E01ull, C = 0x5000C50000000E02ull,
               D = 0x5000C50000000E03ull, E = 0x5000C50000000E04ull;

FakeDrive in_slot(uint64_t wwn, const std::string &serial, int slot)
{
    FakeDrive d = disk(wwn, serial, 4096);
    d.enclosure_slot = slot;
    return d;
}

// The node's own pieces, in this process, on the faked node's sysfs and devices.
class DriveLookupTest : public FakeNodeTest {
protected:
    void SetUp() override
    {
        FakeNodeTest::SetUp();
        seen = std::make_shared<vlk::host::LocalDrives>();
        manager = std::make_unique<vlk::host::HostSystemManager>(
            vlk::host::read_system_identity(node->system_conf()), 0, seen);
        drives = std::make_unique<vlk::host::SgDrives>(0, seen);
    }

    // The WWNs of a disk-show, as the daemon's slot makes it (a discovery).
    std::vector<uint64_t> show()
    {
        auto *req = static_cast<pdscmd_t *>(calloc(1, sizeof(pdscmd_t)));
        req->mc.mc_opcode = MCPD_SHOW;
        req->mc.mc_size = sizeof(pdscmd_t);
        req->pscmd_spec.ps_flags = PS_ALL;
        mcall_t *call = &req->mc;
        std::vector<uint64_t> out;
        EXPECT_EQ(manager->management_call(&call), 0) << call->mc_ertxt;
        auto *pds = reinterpret_cast<pdscmd_t *>(call);
        for (vlk_u32 i = 0; i < pds->pscmd_count; i++)
            out.push_back(pds->pscmd_disks[i].d_wwn);
        free(call);
        return out;
    }

    // The eligibility query's answer: "supported", or the failure's text.
    std::string feature(uint64_t wwn)
    {
        mcpd_feature_t req{};
        req.mc.mc_opcode = MCPD_SUPPORT_FEATURE;
        req.mc.mc_size = sizeof(req);
        req.feature_wwn = wwn;
        req.feature_key = DRIVE_FEATURE_WUXO;
        req.feature_drive = true;
        mcall_t *call = &req.mc;
        if (manager->management_call(&call) != 0)
            return call->mc_ertxt;
        return req.feature_support ? "supported" : "not supported";
    }

    // The cage list: enclosure -> its firmware.
    std::map<uint32_t, std::string> cages()
    {
        auto *req = static_cast<showjbod_t *>(calloc(1, sizeof(showjbod_t)));
        req->mc.mc_opcode = MCJB_SHOW;
        req->mc.mc_size = sizeof(showjbod_t);
        mcall_t *call = &req->mc;
        std::map<uint32_t, std::string> out;
        EXPECT_EQ(manager->management_call(&call), 0) << call->mc_ertxt;
        auto *jb = reinterpret_cast<showjbod_t *>(call);
        for (vlk_u32 i = 0; i < jb->showjbod_count; i++)
            out[jb->showjbod_jbods[i].jb_id] = jb->showjbod_jbods[i].jb_astate.js_prod_rev;
        free(call);
        return out;
    }

    // Asks the drive of `wwn` for its identification page through the node's transport: the
    // status, and whether the device that answered names that WWN (or the failure's text).
    std::string identify(uint64_t wwn)
    {
        const uint32_t len = 255;
        auto *dc = static_cast<docdb_t *>(calloc(1, sizeof(docdb_t) + len));
        dc->dc_hdr.io_cmd = SCCMD_DOCDB;
        dc->dc_hdr.io_len = sizeof(docdb_t) + len;
        dc->dc_hdr.io_node = 0;
        dc->dc_buflen = len;
        dc->dc_buftype = DC_BUF_IN;
        const uint8_t inquiry[6] = {0x12, 0x01, 0x83, 0x00, (uint8_t)len, 0};
        memcpy(dc->dc_cdb, inquiry, sizeof(inquiry));
        disk_t pd{};
        pd.d_wwn = wwn;
        status_t st = drives->drive_command(&pd, dc);
        std::string out;
        if (st != TE_PASS)
            out = "status " + std::to_string(st) + ": " + dc->dc_hdr.io_ertxt;
        else
            out = vlk::host::vpd83_names(dc->dc_buffer, dc->dc_xferedlen, wwn) ? "named" : "another drive answered";
        free(dc);
        return out;
    }

    static std::string not_seen(uint64_t wwn)
    {
        char text[80];
        snprintf(text, sizeof(text), "status %d: drive %016llX is not seen on this node", TE_NOPATH,
                 (unsigned long long)wwn);
        return text;
    }
    static std::string no_drive(uint64_t wwn)
    {
        char text[80];
        snprintf(text, sizeof(text), "no drive with WWN %016llX in the system", (unsigned long long)wwn);
        return text;
    }

    std::shared_ptr<vlk::host::LocalDrives> seen;
    std::unique_ptr<vlk::host::HostSystemManager> manager;
    std::unique_ptr<vlk::host::SgDrives> drives;
};

TEST_F(DriveLookupTest, LookupsFollowDrivesReplacedRemovedAndAdded)
{
    node->add(0, in_slot(A, "LKA", 0));
    node->add(1, in_slot(B, "LKB", 1));
    node->add(2, disk(C, "LKC", 4096));
    ASSERT_EQ(show(), (std::vector<uint64_t>{A, B, C}));
    for (uint64_t wwn : {A, B, C}) {
        EXPECT_EQ(feature(wwn), "supported");
        EXPECT_EQ(identify(wwn), "named");
    }
    EXPECT_EQ(cages(), (std::map<uint32_t, std::string>{{0, "E102"}}));

    // Another drive at B's number and SCSI address, outside the enclosure; A taken away.
    node->replace(1, disk(D, "LKD", 4096));
    node->remove(0);
    ASSERT_EQ(show(), (std::vector<uint64_t>{D, C}));
    EXPECT_EQ(feature(D), "supported");
    EXPECT_EQ(identify(D), "named");
    EXPECT_EQ(identify(C), "named");
    for (uint64_t gone : {A, B}) {
        EXPECT_EQ(feature(gone), no_drive(gone));
        EXPECT_EQ(identify(gone), not_seen(gone));
    }
    // No drive of this node is in an enclosure any more.
    EXPECT_EQ(cages(), (std::map<uint32_t, std::string>{}));

    // A new drive in the enclosure, at a new number.
    node->add(3, in_slot(E, "LKE", 3));
    ASSERT_EQ(show(), (std::vector<uint64_t>{D, C, E}));
    EXPECT_EQ(feature(E), "supported");
    EXPECT_EQ(identify(E), "named");
    EXPECT_EQ(cages(), (std::map<uint32_t, std::string>{{0, "E102"}}));

    // B put back at its old number in D's place: the device opened on B before it left is gone
    // with it, and B's commands go to the device it is at now.
    node->replace(1, disk(B, "LKB", 4096));
    ASSERT_EQ(show(), (std::vector<uint64_t>{B, C, E}));
    EXPECT_EQ(feature(B), "supported");
    EXPECT_EQ(identify(B), "named");
    EXPECT_EQ(feature(D), no_drive(D));
    EXPECT_EQ(identify(D), not_seen(D));
}

// A drive that appears between two disk-shows is found by the query that asks for it: a WWN the
// index does not hold is looked for in a new discovery before the answer is no.
TEST_F(DriveLookupTest, DriveAddedSinceTheLastDiskShowIsFound)
{
    node->add(0, in_slot(A, "LKA", 0));
    ASSERT_EQ(show(), (std::vector<uint64_t>{A}));
    node->add(1, disk(B, "LKB", 4096));
    EXPECT_EQ(feature(B), "supported");
    node->add(2, disk(C, "LKC", 4096));
    EXPECT_EQ(identify(C), "named");
}

}  // namespace
