/*
 * Finds this node's SCSI disks through libudev and describes each one as a LocalDrive.
 * discover_drives lists the enclosure devices once, then walks every scsi_generic device. identify
 * climbs to each one's SCSI parent and keeps only disk and host-managed zoned types. It reads
 * their attributes and the serial and identification VPD pages from sysfs, and adds the enclosure
 * slot when one is linked. Disks lacking a WWN or serial go to skipped with a reason, other
 * devices are left out silently, and the drives are ordered by sg number.
 */
#include "udev_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace vlk::host {

namespace {
// Values of the SCSI device's sysfs "type" attribute, compared as text.
const char SCSI_TYPE_DISK[] = "0";
const char SCSI_TYPE_ZBC[] = "20";  // host-managed zoned disk
const size_t VPD_PAGE_MAX = 1024;
// Designator type 3 in the low nibble of a designator header's second byte.
const uint8_t DESIGNATOR_NAA = 0x3;
const char ENCLOSURE_LINK[] = "enclosure_device:";

// One deleter for the three libudev object kinds, so each udev_ptr drops its reference with the
// matching unref.
struct UdevDeleter {
    void operator()(udev *u) const { udev_unref(u); }
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
    void operator()(udev_device *d) const { udev_device_unref(d); }
};
template <class T>
using udev_ptr = std::unique_ptr<T, UdevDeleter>;

// Cuts at the first NUL within n bytes, then strips spaces, tabs and newlines from both ends, such
// as the newline sysfs attributes end with.
std::string trimmed(const char *s, size_t n)
{
    std::string t(s, strnlen(s, n));
    size_t b = t.find_first_not_of(" \t\n");
    if (b == std::string::npos)
        return "";
    return t.substr(b, t.find_last_not_of(" \t\n") - b + 1);
}

std::string attr(udev_device *d, const char *name)
{
    const char *v = udev_device_get_sysattr_value(d, name);
    return v ? trimmed(v, strlen(v)) : "";
}

// A binary sysfs attribute (a VPD page) read whole: udev's attribute cache stops at a zero byte.
std::string binary_attr(udev_device *d, const char *name)
{
    // One read of at most 1024 bytes. A missing or unreadable attribute gives an empty string,
    // which the page parsers treat as no page.
    std::string path = std::string(udev_device_get_syspath(d)) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string out(VPD_PAGE_MAX, '\0');
    ssize_t n = read(fd, out.data(), out.size());
    close(fd);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

uint64_t be64(const uint8_t *p)
{
    // Big-endian: the bytes 0x50, 0, 0, 0, 0, 0, 0, 0x01 give 0x5000000000000001.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

// `link` (relative, as sysfs links are) followed from directory `dir`, without looking at the file
// system: "." and ".." are taken away by their names.
std::string joined_path(const std::string &dir, const std::string &link)
{
    std::vector<std::string> parts;
    // An absolute link replaces dir. For example, dir "/sys/a/b" and link "../../c/./d" give
    // "/sys/c/d".
    std::string whole = link.empty() || link[0] != '/' ? dir + "/" + link : link;
    size_t pos = 0;
    while (pos <= whole.size()) {
        size_t next = whole.find('/', pos);
        if (next == std::string::npos)
            next = whole.size();
        std::string part = whole.substr(pos, next - pos);
        // A ".." above the root is dropped rather than failing.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// The enclosure slot of a SCSI device: its "enclosure_device:<component>" link leads to the
// component, whose parent is the enclosure.
bool enclosure_slot(udev *u, udev_device *scsi, const std::vector<std::string> &enclosures, LocalDrive *out)
{
    std::string syspath = udev_device_get_syspath(scsi);
    DIR *dir = opendir(syspath.c_str());
    if (!dir)
        return false;
    std::string link;
    // Only the first entry whose name starts with the link prefix is used.
    while (dirent *e = readdir(dir))
        if (strncmp(e->d_name, ENCLOSURE_LINK, sizeof(ENCLOSURE_LINK) - 1) == 0) {
            link = e->d_name;
            break;
        }
    closedir(dir);
    if (link.empty())
        return false;
    char target[4096];
    // One byte is kept back for the terminator, which readlink does not write.
    ssize_t n = readlink((syspath + "/" + link).c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    // The relative target is resolved against the SCSI device's own directory to get the
    // component's syspath.
    udev_ptr<udev_device> component(udev_device_new_from_syspath(u, joined_path(syspath, target).c_str()));
    if (!component)
        return false;
    std::string slot = attr(component.get(), "slot");
    udev_device *encl = udev_device_get_parent(component.get());
    if (slot.empty() || !encl)
        return false;
    // The cage number is the enclosure's index in the sorted name list, so every drive in one pass
    // gets the same number for the same enclosure.
    auto it = std::find(enclosures.begin(), enclosures.end(), udev_device_get_sysname(encl));
    if (it == enclosures.end())
        return false;
    out->in_enclosure = true;
    out->cage = (uint32_t)(it - enclosures.begin());
    // The cage firmware is the rev of the SCSI device the enclosure hangs under. It is left as it
    // was when there is none.
    if (udev_device *ses = udev_device_get_parent_with_subsystem_devtype(encl, "scsi", nullptr))
        out->cage_fw = attr(ses, "rev");
    // A slot text that is not a number gives 0.
    out->slot = (uint32_t)strtoul(slot.c_str(), nullptr, 10);
    return true;
}

// Sorted so that indexes into the list do not depend on udev's enumeration order.
std::vector<std::string> enclosure_names(udev *u)
{
    std::vector<std::string> names;
    udev_ptr<udev_enumerate> e(udev_enumerate_new(u));
    if (!e)
        return names;
    udev_enumerate_add_match_subsystem(e.get(), "enclosure");
    udev_enumerate_scan_devices(e.get());
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        udev_ptr<udev_device> d(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
        // The enclosure devices themselves, not their components (which have a slot).
        if (d && !udev_device_get_sysattr_value(d.get(), "slot"))
            names.push_back(udev_device_get_sysname(d.get()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool identify(udev *u, udev_device *sg, const std::vector<std::string> &enclosures, LocalDrive *out,
              std::string *why, bool *not_disk)
{
    *not_disk = false;
    const char *devnode = udev_device_get_devnode(sg);
    const char *sysname = udev_device_get_sysname(sg);
    out->devnode = devnode ? devnode : std::string("/dev/") + sysname;
    // "sg12" gives 12; any name not starting with "sg" gives -1. discover_drives sorts by this
    // number.
    out->sg_number = strncmp(sysname, "sg", 2) == 0 ? atoi(sysname + 2) : -1;
    udev_device *scsi = udev_device_get_parent_with_subsystem_devtype(sg, "scsi", nullptr);
    // A scsi_generic node without a SCSI parent counts as not a disk and is dropped without a
    // reason.
    if (!scsi) {
        *not_disk = true;
        return false;
    }
    out->hctl = udev_device_get_sysname(scsi);
    std::string type = attr(scsi, "type");
    if (type != SCSI_TYPE_DISK && type != SCSI_TYPE_ZBC) {
        *not_disk = true;
        return false;
    }
    out->vendor = attr(scsi, "vendor");
    out->product = attr(scsi, "model");
    out->revision = attr(scsi, "rev");
    out->state = attr(scsi, "state");
    std::string pg80 = binary_attr(scsi, "vpd_pg80");
    out->serial = serial_from_vpd80(reinterpret_cast<const uint8_t *>(pg80.data()), pg80.size());
    std::string pg83 = binary_attr(scsi, "vpd_pg83");
    out->wwn = wwn_from_vpd83(reinterpret_cast<const uint8_t *>(pg83.data()), pg83.size());
    // The wwid attribute is used only when page 0x83 gives no logical-unit NAA designator.
    if (out->wwn == 0)
        out->wwn = wwn_from_wwid(attr(scsi, "wwid"));
    if (out->wwn == 0) {
        *why = "no NAA designator in the device identification page and no NAA wwid";
        return false;
    }
    if (out->serial.empty()) {
        *why = "no unit serial number page";
        return false;
    }
    // A missing slot does not reject the drive; the slot fields are simply left untouched.
    enclosure_slot(u, scsi, enclosures, out);
    return true;
}
}  // namespace

bool offline_state(const std::string &state) { return state == "offline" || state == "transport-offline"; }

namespace {
// The logical unit's NAA designators of a device identification page, in order, to `take` until it
// says enough.
template <class Take>
void each_lu_naa(const uint8_t *page, size_t len, Take take)
{
    // Needs at least the 4-byte header and page code 0x83 in byte 1.
    if (len < 4 || page[1] != 0x83)
        return;
    // The page's own length in bytes 2-3 bounds the walk, but never past the bytes actually read:
    // a page claiming 0x200 bytes in a 100-byte buffer is walked only to 100.
    size_t end = std::min(len, (size_t)4 + ((size_t)page[2] << 8 | page[3]));
    // Each designator is a 4-byte header plus dlen bytes, and one that runs past the end stops the
    // walk.
    for (size_t pos = 4; pos + 4 <= end;) {
        uint8_t type = page[pos + 1] & 0x0F;
        uint8_t association = (page[pos + 1] >> 4) & 0x03;
        size_t dlen = page[pos + 3];
        if (pos + 4 + dlen > end)
            break;
        // Only logical-unit (association 0) NAA designators of at least 8 bytes count, and their
        // first 8 bytes form the value. take returning false ends the walk.
        if (type == DESIGNATOR_NAA && association == 0 && dlen >= 8 && !take(be64(page + pos + 4)))
            return;
        pos += 4 + dlen;
    }
}
}  // namespace

uint64_t wwn_from_vpd83(const uint8_t *page, size_t len)
{
    uint64_t first = 0;
    each_lu_naa(page, len, [&](uint64_t naa) {
        first = naa;
        return false;
    });
    return first;
}

bool vpd83_names(const uint8_t *page, size_t len, uint64_t wwn)
{
    bool named = false;
    // Stops at the first designator equal to wwn, so a page with several NAA designators matches
    // on any of them.
    each_lu_naa(page, len, [&](uint64_t naa) {
        named = naa == wwn;
        return !named;
    });
    return named;
}

uint64_t wwn_from_wwid(const std::string &wwid)
{
    // Accepts only "naa." followed by at least 16 hex digits, and only the first 16 are used:
    // "naa.5000c500a1b2c3d4" gives 0x5000c500a1b2c3d4.
    if (wwid.compare(0, 4, "naa.") != 0 || wwid.size() < 4 + 16)
        return 0;
    std::string hex = wwid.substr(4, 16);
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return 0;
    return strtoull(hex.c_str(), nullptr, 16);
}

std::string serial_from_vpd80(const uint8_t *page, size_t len)
{
    if (len < 4 || page[1] != 0x80)
        return "";
    // The length in bytes 2-3 is bounded by the bytes present after the header.
    size_t n = std::min(len - 4, (size_t)((page[2] << 8) | page[3]));
    return trimmed(reinterpret_cast<const char *>(page + 4), n);
}

bool identify_drive(udev_device *sg, LocalDrive *out, std::string *why, bool *not_disk)
{
    // The enclosures are listed again on each call, where discover_drives lists them once for all
    // devices.
    udev *u = udev_device_get_udev(sg);
    return identify(u, sg, enclosure_names(u), out, why, not_disk);
}

Discovery discover_drives()
{
    Discovery found;
    udev_ptr<udev> u(udev_new());
    if (!u) {
        // The reason goes to skipped, so callers see why no drives were found.
        found.skipped.push_back("udev is not available");
        return found;
    }
    std::vector<std::string> enclosures = enclosure_names(u.get());
    udev_ptr<udev_enumerate> e(udev_enumerate_new(u.get()));
    if (!e)
        return found;
    udev_enumerate_add_match_subsystem(e.get(), "scsi_generic");
    udev_enumerate_scan_devices(e.get());
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        udev_ptr<udev_device> sg(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        if (!sg)
            continue;
        LocalDrive d;
        std::string why;
        bool not_disk = false;
        if (identify(u.get(), sg.get(), enclosures, &d, &why, &not_disk))
            found.drives.push_back(d);
        else if (!not_disk)
            found.skipped.push_back(d.devnode + " (" + d.hctl + " " + d.vendor + " " + d.product + "): " + why);
    }
    std::sort(found.drives.begin(), found.drives.end(),
              [](const LocalDrive &a, const LocalDrive &b) { return a.sg_number < b.sg_number; });
    return found;
}

}  // namespace vlk::host
