// The Linux node's pieces that need no device: the identity file, sense data of either format,
// the identifiers read from VPD pages and attributes, and the back ends the environment chooses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "env_guard.h"
#include "host/system_identity.h"
#include "host/udev_discovery.h"
#include "platform.h"
#include "scsi_text.h"
#include "sim/file_util.h"
#include "sim_fixture.h"

using namespace vlk::host;

namespace {

TEST(SystemIdentityFile, AllKeysWithCommentsAndSpaces)
{
    // The first line is a comment and the second is blank. The spaces around " name = vs-lab " are
    // trimmed away, so the name is "vs-lab".
    SystemIdentity id = parse_system_identity("# node A\n\n name = vs-lab \nserial=SG1234567890\nid = 7\n"
                                              "series=3\nrelease = 4.2.0.1\nbuild = 42\n",
                                              "t.conf");
    EXPECT_EQ(id.name, "vs-lab");
    EXPECT_EQ(id.serial, "SG1234567890");  // the full 12 characters
    EXPECT_EQ(id.id, 7u);
    EXPECT_EQ(id.series, 3);
    EXPECT_EQ(id.release, "4.2.0.1");
    EXPECT_EQ(id.build, "42");
    // Only name, serial and release are given here, and id and series both come out as 1 when they
    // are left out.
    SystemIdentity least = parse_system_identity("name=a\nserial=b\nrelease=c\n", "t.conf");
    EXPECT_EQ(least.id, 1u);
    EXPECT_EQ(least.series, 1);
}

TEST(SystemIdentityFile, ErrorsNameTheFileAndLine)
{
    const std::string ok = "name=a\nserial=b\nrelease=c\n";
    struct Case {
        std::string text, error;
    } cases[] = {
        {"serial=b\nrelease=c\n", "t.conf: name is missing"},
        {ok + "colour=blue\n", "t.conf:4: unknown key 'colour'"},
        {ok + "just words\n", "t.conf:4: expected key = value"},
        {ok + "name=again\n", "t.conf:4: name is given twice"},
        {"id=seven\n" + ok, "t.conf:1: 'seven' is not a number"},
        {"id=-1\n" + ok, "t.conf:1: '-1' is not a number"},
        {"name=a\nserial=SG12345678901\nrelease=c\n", "t.conf:2: serial is longer than 12 characters"},
        {"name=" + std::string(32, 'n') + "\nserial=b\nrelease=c\n", "t.conf:1: name is longer than 31 characters"},
    };
    // Each case must throw IdentityError. rfind(error, 0) == 0 asks only that the message begin
    // with the expected text, so the parser may add more after it. The missing-name case carries
    // no line number because no single line is at fault.
    for (const Case &c : cases) {
        try {
            parse_system_identity(c.text, "t.conf");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const IdentityError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
    // A path that does not exist is refused with the same IdentityError, not some other exception.
    EXPECT_THROW(read_system_identity("/nonexistent/system.conf"), IdentityError);
}

// Whatever VLK_SYSTEM_CONF names is refused at once, with the file and the reason, unless it is a
// small regular file of printable values: nothing is waited on, and no device is read without end.
TEST(SystemIdentityFile, OnlyASmallRegularFileWithPrintableValues)
{
    std::string dir = wuxo_test::make_temp_dir("wuxo-identity");
    // The helper writes the text atomically into the temporary directory and returns the full
    // path, so each case can name its file inline.
    auto file = [&](const std::string &name, const std::string &text) {
        vlk::sim::write_file_atomic(dir + "/" + name, text);
        return dir + "/" + name;
    };
    const std::string ok = "name=a\nserial=b\nrelease=c\n";
    const std::string fifo = dir + "/fifo";
    // This FIFO never gets a writer. A plain open for reading on it would block, which is why the
    // reads below run on a timer.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A comment line that brings a good file to exactly the cap.
    const std::string padding = "#" + std::string(MAX_SYSTEM_CONF_SIZE - ok.size() - 2, 'x') + "\n";
    // Refusals of the file itself start with this prefix and the path. Faults in the content start
    // with "path:line:" instead.
    const std::string unreadable = "cannot read the system identity ";
    struct Case {
        std::string what, path, error;
    } cases[] = {
        {"a FIFO with no writer", fifo, unreadable + fifo + ": a FIFO, not a regular file"},
        {"an endless device", "/dev/zero", unreadable + "/dev/zero: a character device, not a regular file"},
        {"a directory", dir, unreadable + dir + ": a directory, not a regular file"},
        {"one byte over the cap", file("big.conf", ok + padding + "\n"),
         unreadable + dir + "/big.conf: larger than 65536 bytes"},
        {"an empty value", file("empty.conf", "name =\nserial=b\nrelease=c\n"), dir + "/empty.conf:1: name is empty"},
        {"an empty optional value", file("nobuild.conf", ok + "build = \n"), dir + "/nobuild.conf:4: build is empty"},
        {"an escape sequence", file("esc.conf", "name=a\x1b[2Jb\nserial=b\nrelease=c\n"),
         dir + "/esc.conf:1: name holds the byte 0x1B; only printable ASCII characters are allowed"},
        {"a tab inside a value", file("tab.conf", "name=a\nserial=b\tc\nrelease=c\n"),
         dir + "/tab.conf:2: serial holds the byte 0x09"},
        {"a NUL byte", file("nul.conf", ok + std::string("build=4\0" "2\n", 10)), dir + "/nul.conf:4: build holds the byte 0x00"},
        {"a byte beyond ASCII", file("utf8.conf", ok + "build=caf\xC3\xA9\n"), dir + "/utf8.conf:4: build holds the byte 0xC3"},
        {"a control byte in a key", file("key.conf", ok + "bu\x01ild=4\n"), dir + "/key.conf:4: the key holds the byte 0x01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The read runs on its own thread, so a reader stuck on the FIFO or /dev/zero fails the
        // case after a second instead of hanging the whole run.
        auto reading = std::async(std::launch::async, [&] { return read_system_identity(c.path); });
        if (reading.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
            ADD_FAILURE() << "still reading " << c.path << " after a second";
            // A writer that comes and goes releases a reader blocked on the FIFO.
            int w = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
        }
        try {
            // get() rethrows on this thread the IdentityError raised on the reading thread, so the
            // catch below sees it.
            reading.get();
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const IdentityError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
    // A good file of exactly the cap is read whole.
    SystemIdentity id = read_system_identity(file("full.conf", ok + padding));
    EXPECT_EQ(id.name, "a");
    EXPECT_EQ(id.release, "c");
    // The directory holds the FIFO as well, so the whole tree is removed.
    wuxo_test::remove_tree(dir);
}

TEST(SenseData, BothFormatsBecomeFixedSenseOnTheRequest)
{
    // Static storage starts zeroed and is reused by every case; the memset below resets the sense
    // bytes each time.
    static docdb_t dc;
    // The fixed format (0x70) keeps the sense key in byte 2 and the ASC and ASCQ in bytes 12 and
    // 13, the layout that every case is checked against.
    const uint8_t fixed[18] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00};
    // The descriptor format (0x72) keeps the key, ASC and ASCQ in bytes 1–3. store_sense moves
    // them to 2, 12 and 13 and writes 0x70; a deferred 0x73 becomes 0x71.
    const uint8_t descriptor[20] = {0x72, 0x05, 0x26, 0x00, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    const uint8_t deferred[8] = {0x73, 0x04, 0x44, 0x00, 0, 0, 0, 0};
    struct Case {
        const char *what;
        const uint8_t *sense;
        size_t len;
        bool valid;
        uint8_t response, key, asc, ascq;
    } cases[] = {
        {"fixed", fixed, sizeof(fixed), true, 0x70, 0x03, 0x11, 0x00},
        {"descriptor", descriptor, sizeof(descriptor), true, 0x70, 0x05, 0x26, 0x00},
        {"deferred descriptor", deferred, sizeof(deferred), true, 0x71, 0x04, 0x44, 0x00},
        // Only the bytes the device said it wrote are read: the key and codes after them are not.
        {"cut after the response code", descriptor, 1, true, 0x70, 0, 0, 0},
        {"nothing", fixed, 0, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Filling with 0xEE exposes any byte left untouched. The "nothing" case expects zeros and
        // false, so an empty input still clears the response code, the key and the codes.
        memset(dc.dc_sense, 0xEE, sizeof(dc.dc_sense));
        EXPECT_EQ(vlk::store_sense(&dc, c.sense, c.len), c.valid);
        EXPECT_EQ(dc.dc_sense[0], c.response);
        EXPECT_EQ(dc.dc_sense[2], c.key);
        EXPECT_EQ(dc.dc_sense[12], c.asc);
        EXPECT_EQ(dc.dc_sense[13], c.ascq);
    }
    vlk::store_sense(&dc, descriptor, sizeof(descriptor));
    // With the error text empty, docdb_errtext has to build the message from the stored sense
    // alone, here key 05, ASC 26 and ASCQ 00.
    dc.dc_hdr.io_ertxt[0] = '\0';
    char text[DOCDB_ERRTEXT_SIZE];
    docdb_errtext(&dc, text, " ");
    EXPECT_STREQ(text, "Illegal Request: Invalid field in parameter list (sense 05/26/00)");
}

// Builds a VPD page from its parts. Byte 1 is the page code 0x83, bytes 2–3 hold the body length
// big-endian, and the designators follow. One 12-byte designator gives 00 83 00 0C.
std::string vpd83(std::initializer_list<std::vector<uint8_t>> designators)
{
    std::string body;
    for (const auto &d : designators)
        body.append(d.begin(), d.end());
    std::string page = {0x00, (char)0x83, (char)(body.size() >> 8), (char)body.size()};
    return page + body;
}

TEST(DriveIdentifiers, WwnFromTheDeviceIdentificationPage)
{
    // In each designator, byte 1 holds the association and type and byte 3 the length. 0x01 is
    // T10, 0x93 is an NAA of a target port, and 0x03 is an NAA of the logical unit.
    const std::vector<uint8_t> t10 = {0x02, 0x01, 0x00, 0x08, 'V', 'S', 'I', 'M', 'D', 'R', 'V', ' '};
    const std::vector<uint8_t> port_naa = {0x01, 0x93, 0x00, 0x08, 0x50, 0, 0, 0, 0, 0, 0, 0x99};  // target port
    const std::vector<uint8_t> lu_naa = {0x01, 0x03, 0x00, 0x08, 0x50, 0x00, 0xC5, 0x00, 0xA1, 0xB2, 0xC3, 0xD4};
    const std::vector<uint8_t> naa6 = {0x01, 0x03, 0x00, 0x10, 0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto wwn = [](const std::string &p) {
        return wwn_from_vpd83(reinterpret_cast<const uint8_t *>(p.data()), p.size());
    };
    // The T10 and port designators are skipped, and the logical unit's NAA is taken whole.
    EXPECT_EQ(wwn(vpd83({t10, port_naa, lu_naa})), 0x5000C500A1B2C3D4ull);
    // A 16-byte NAA 6 designator yields only its first 8 bytes.
    EXPECT_EQ(wwn(vpd83({naa6})), 0x6001020304050607ull);
    EXPECT_EQ(wwn(vpd83({t10, port_naa})), 0u);
    std::string cut = vpd83({lu_naa});
    EXPECT_EQ(wwn(cut.substr(0, cut.size() - 1)), 0u);  // designator runs past the data
    std::string wrong = cut;
    // With the page code changed from 0x83 to 0x80, the page is rejected.
    wrong[1] = (char)0x80;
    EXPECT_EQ(wwn(wrong), 0u);
    // A device's identity is any of its logical unit's NAA designators, never a port's.
    auto names = [](const std::string &p, uint64_t w) {
        return vpd83_names(reinterpret_cast<const uint8_t *>(p.data()), p.size(), w);
    };
    // The match is the third designator, so every designator is checked, not just the first NAA.
    EXPECT_TRUE(names(vpd83({naa6, t10, lu_naa}), 0x5000C500A1B2C3D4ull));
    EXPECT_FALSE(names(vpd83({port_naa}), 0x5000000000000099ull));
    EXPECT_FALSE(names(cut.substr(0, cut.size() - 1), 0x5000C500A1B2C3D4ull));

    // The hex after "naa." is read as the WWN. A 32-digit NAA 6 keeps its leading 16 digits, the
    // same value as its VPD designator.
    EXPECT_EQ(wwn_from_wwid("naa.5000c500a1b2c3d4"), 0x5000C500A1B2C3D4ull);
    EXPECT_EQ(wwn_from_wwid("naa.600102030405060708090a0b0c0d0e0f"), 0x6001020304050607ull);
    EXPECT_EQ(wwn_from_wwid("t10.ATA     SAMSUNG SSD"), 0u);
    // Fewer than 16 hex digits, or a digit that is not hex, gives 0.
    EXPECT_EQ(wwn_from_wwid("naa.5000c5"), 0u);
    EXPECT_EQ(wwn_from_wwid("naa.5000c500a1b2c3zz"), 0u);
}

TEST(DriveIdentifiers, SerialFromTheUnitSerialNumberPage)
{
    auto serial = [](const std::string &p) {
        return serial_from_vpd80(reinterpret_cast<const uint8_t *>(p.data()), p.size());
    };
    // The page length 0x0a covers "  ZA1B2C3 ", and the leading and trailing spaces are trimmed.
    EXPECT_EQ(serial(std::string("\0\x80\0\x0a  ZA1B2C3 ", 14)), "ZA1B2C3");
    // A page length beyond the data read is bounded by it.
    EXPECT_EQ(serial(std::string("\0\x80\0\xff" "ABC", 7)), "ABC");
    // The page code is 0x83, not 0x80, so there is no serial.
    EXPECT_EQ(serial(std::string("\0\x83\0\x03" "ABC", 7)), "");
    // Only two header bytes are present, with no length, so the result is empty.
    EXPECT_EQ(serial(std::string("\0\x80", 2)), "");
}

TEST(HostBackEnds, ChosenByTheEnvironment)
{
    wuxo_test::EnvGuard env;
    env.set("VLK_DRIVES", "sg");
    // Empty values count as unset: system falls back to "host" and mastership to "local".
    env.set("VLK_SYSTEM", "");
    env.set("VLK_MASTERSHIP", "");
    env.set("VLK_SYSTEM_CONF", "/etc/elsewhere.conf");
    vlk::PlatformConfig c = vlk::config_from_environment();
    EXPECT_EQ(c.drives, "sg");
    EXPECT_EQ(c.system, "host");
    EXPECT_EQ(c.mastership, "local");
    EXPECT_EQ(c.system_conf, "/etc/elsewhere.conf");
    env.set("VLK_SYSTEM_CONF", "");
    EXPECT_EQ(vlk::config_from_environment().system_conf, "/etc/wuxo/system.conf");
    // With etcd a Linux node campaigns for mastership like any other node.
    env.set("VLK_ETCD", "127.0.0.1:2379");
    // VLK_MASTERSHIP is still empty here, so setting VLK_ETCD alone switches mastership to "etcd".
    EXPECT_EQ(vlk::config_from_environment().mastership, "etcd");
    env.set("VLK_ETCD", "");
    env.set("VLK_DRIVES", "scsi");
    // "scsi" is not a drives back end the configuration accepts, so it throws ConfigError.
    EXPECT_THROW(vlk::config_from_environment(), vlk::ConfigError);
}

TEST(HostBackEnds, MissingOrBadIdentityIsAConfigurationError)
{
    std::string dir = wuxo_test::make_temp_dir("wuxo-host");
    vlk::PlatformConfig c;
    c.sim_dir = dir;
    c.system = "host";
    c.drives = "sg";
    c.mastership = "local";
    c.repository_path = dir + "/repository.sqlite";
    c.system_conf = dir + "/missing.conf";
    try {
        // compose reads the identity file itself and fails with ConfigError. Only part of the
        // message is checked, because the text after the path may vary.
        vlk::compose(c);
        ADD_FAILURE() << "composed without an identity";
    } catch (const vlk::ConfigError &e) {
        EXPECT_NE(std::string(e.what()).find("cannot read the system identity " + dir + "/missing.conf"),
                  std::string::npos)
            << e.what();
    }
    vlk::sim::write_file_atomic(dir + "/bad.conf", "name=x\nserial=y\n");
    c.system_conf = dir + "/bad.conf";
    try {
        vlk::compose(c);
        ADD_FAILURE() << "composed with a bad identity";
    } catch (const vlk::ConfigError &e) {
        // Here the whole message must match. It is the parser's own message, with the path and the
        // missing key, and nothing added.
        EXPECT_EQ(std::string(e.what()), dir + "/bad.conf: release is missing");
    }
    wuxo_test::remove_tree(dir);
}

}  // namespace
