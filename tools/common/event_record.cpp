#include "event_record.h"


#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "event_records.h"
#include "vlk_evt.h"
#include "vlk_mcall.h"

namespace tools {

namespace {

const std::map<std::string, uint32_t> &type_names()
{
    static const std::map<std::string, uint32_t> names = {
        {"admitpd", EVT_NEW_OBJ},        {"drive_fw", EVT_DRIVE_FW_UPDATE}, {"cage_fw", EVT_CAGE_FW_UPDATE},
        {"upgrade", EVT_ONLINE_UPGRADE}, {"present", EVT_DISK_PRESENT},     {"state", EVT_DISK_STATE_CHANGE},
        {"servicemag", EVT_SMAG_START},  {"unknown", EVT_UNKNOWN}};
    return names;
}

uint64_t number(const std::string &text, const char *what, int base = 10)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, base);
    if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-')
        throw BadEvent(std::string(what) + " \"" + text + "\" is not a number");
    return v;
}

}  // namespace

uint32_t event_type(const std::string &name)
{
    auto it = type_names().find(name);
    if (it != type_names().end())
        return it->second;
    uint64_t v = number(name, "event type");
    if (v > UINT32_MAX)
        throw BadEvent("event type " + name + " is out of range");
    return (uint32_t)v;
}

const char *event_type_names() { return "admitpd drive_fw cage_fw upgrade present state servicemag unknown"; }

EventFields event_fields(const std::map<std::string, std::string> &kv)
{
    EventFields f;
    f.old_state = PDS_VALID;
    f.new_state = PDS_INVALID;
    for (const auto &[k, v] : kv) {
        if (k == "wwn") {
            std::string digits = v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0 ? v.substr(2) : v;
            if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                throw BadEvent("wwn: \"" + v + "\" is not 1 to 16 hexadecimal digits");
            f.wwn = number(digits, "wwn", 16);
        } else if (k == "old") {
            f.old_state = (uint32_t)number(v, "old");
        } else if (k == "new") {
            f.new_state = (uint32_t)number(v, "new");
        } else if (k == "reason") {
            f.reason = (int)number(v, "reason");
        } else {
            throw BadEvent("unknown field \"" + k + "\" (wwn old new reason)");
        }
    }
    return f;
}

std::string make_event_record(uint32_t type, const EventFields &f)
{
    // Every type but the system-wide ones and the rejected ones names a drive.
    bool one_drive = type != EVT_ONLINE_UPGRADE && type != EVT_UNKNOWN && type != EVT_SMAG_START;
    if (one_drive && !f.wwn)
        throw BadEvent(type == EVT_DISK_STATE_CHANGE ? "a state change needs wwn=W" : "this event needs wwn=W");
    if (type == EVT_DISK_STATE_CHANGE)
        return vlk::state_change_record(*f.wwn, f.pdid, f.old_state, f.new_state, f.reason, f.node);
    if (f.wwn)
        return vlk::drive_event_record(type, *f.wwn, f.node);
    return vlk::bare_event_record(type, f.node);
}

std::string describe_event_record(const std::string &bytes)
{
    if (bytes.size() < sizeof(evt_t))
        return "short record of " + std::to_string(bytes.size()) + " bytes";
    evt_t h;
    memcpy(&h, bytes.data(), sizeof(h));
    std::string out = "type=" + std::to_string(h.type) + " total_len=" + std::to_string(h.total_len);
    if (bytes.size() >= sizeof(evt_acl_t)) {
        uint64_t wwn;
        memcpy(&wwn, bytes.data() + offsetof(evt_acl_t, acl_wwn), sizeof(wwn));
        char buf[20];
        snprintf(buf, sizeof(buf), "%016" PRIX64, wwn);
        out += std::string(" wwn=") + buf;
    }
    if (h.type == EVT_DISK_STATE_CHANGE && bytes.size() >= sizeof(evt_dskstc_t)) {
        evt_dskstc_t e;
        memcpy(&e, bytes.data(), sizeof(e));
        out += " old=" + std::to_string(e.dskstc_oldstate) + " new=" + std::to_string(e.dskstc_newstate) +
               " reason=" + std::to_string(e.dskstc_reason);
    }
    return out;
}

}  // namespace tools
