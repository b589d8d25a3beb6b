/*
 * Turns an event type word and KEY=VALUE fields into the bytes of one event record, and a record's
 * bytes back into one line of text. event_type and event_fields parse the words, checking each
 * field against what the type carries. make_event_record then picks one of three record shapes and
 * builds it through the vlk record makers. describe_event_record reads any byte string back and
 * checks its length before each part it prints. Every parse error is a BadEvent whose text names
 * the word at fault.
 */
#include "event_record.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "event_records.h"
#include "vlk_evt.h"
#include "vlk_mcall.h"

namespace tools {

namespace {

// One table serves both directions: event_type looks names up in it, and type_name searches its
// values for a number.
const std::map<std::string, uint32_t> &type_names()
{
    static const std::map<std::string, uint32_t> names = {
        {"admitpd", EVT_NEW_OBJ},        {"drive_fw", EVT_DRIVE_FW_UPDATE}, {"cage_fw", EVT_CAGE_FW_UPDATE},
        {"upgrade", EVT_ONLINE_UPGRADE}, {"present", EVT_DISK_PRESENT},     {"state", EVT_DISK_STATE_CHANGE},
        {"servicemag", EVT_SMAG_START},  {"unknown", EVT_UNKNOWN}};
    return names;
}

// Rejects text that is no number, and a number beyond `max` (the width of its field in the record).
uint64_t number(const std::string &text, const char *what, uint64_t max, int base = 10)
{
    // errno is cleared first because strtoull only sets it on failure. strtoull itself accepts a
    // sign and leading blanks, turning "-1" into the largest value, so those are refused by their
    // first character. Example: "12x" stops at x and is no number; "4294967296" with max
    // UINT32_MAX is out of range.
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, base);
    if (text.empty() || *end != '\0' || (errno != 0 && errno != ERANGE) || text[0] == '-' || text[0] == '+' ||
        isspace((unsigned char)text[0]))
        throw BadEvent(std::string(what) + " \"" + text + "\" is not a number");
    if (errno == ERANGE || v > max)
        throw BadEvent(std::string(what) + " \"" + text + "\" is out of range (0 to " + std::to_string(max) + ")");
    return v;
}

// The events of the system as a whole, and the ones the master rejects, name no drive.
bool names_one_drive(uint32_t type)
{
    return type != EVT_ONLINE_UPGRADE && type != EVT_UNKNOWN && type != EVT_SMAG_START;
}

std::string type_name(uint32_t type)
{
    // A linear search of the names; a type with no name prints as its number, as in "event type
    // 99".
    for (const auto &[name, t] : type_names())
        if (t == type)
            return name;
    return "event type " + std::to_string(type);
}

}  // namespace

uint32_t event_type(const std::string &name)
{
    auto it = type_names().find(name);
    if (it != type_names().end())
        return it->second;
    // Names are tried first, so a word like "state" never reaches the number parser.
    return (uint32_t)number(name, "event type", UINT32_MAX);
}

const char *event_type_names() { return "admitpd drive_fw cage_fw upgrade present state servicemag unknown"; }

EventFields event_fields(uint32_t type, const std::vector<std::string> &words)
{
    // What the master reads of each record: the drive's WWN, and a state change's states and reason.
    std::string takes = type == EVT_DISK_STATE_CHANGE ? "wwn old new reason" : names_one_drive(type) ? "wwn" : "";
    // Padding both strings with spaces makes the match whole-word: " new " is found in " wwn old
    // new reason ", but a key that is only part of a listed word is not.
    auto taken = [&](const std::string &k) { return (" " + takes + " ").find(" " + k + " ") != std::string::npos; };
    EventFields f;
    // The states default to valid then invalid, and a word given below overrides them.
    f.old_state = PDS_VALID;
    f.new_state = PDS_INVALID;
    std::set<std::string> given;
    for (const std::string &w : words) {
        size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0)
            throw BadEvent("\"" + w + "\" is not KEY=VALUE");
        std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        if (k != "wwn" && k != "old" && k != "new" && k != "reason")
            throw BadEvent("unknown field \"" + k + "\" (wwn old new reason)");
        // set::insert fails on a second copy, so "wwn=1 wwn=1" is refused even though both values
        // agree.
        if (!given.insert(k).second)
            throw BadEvent(k + " is given twice");
        // For upgrade `takes` is empty, so any key gives "upgrade takes no wwn (fields of upgrade:
        // none)".
        if (!taken(k))
            throw BadEvent(type_name(type) + " takes no " + k + " (fields of " + type_name(type) + ": " +
                           (takes.empty() ? "none" : takes) + ")");
        if (k == "wwn") {
            // An optional 0x or 0X prefix is dropped. At most 16 hex digits means the value always
            // fits in 64 bits, so number never reports a WWN out of range.
            std::string digits = v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0 ? v.substr(2) : v;
            if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                throw BadEvent("wwn: \"" + v + "\" is not 1 to 16 hexadecimal digits");
            f.wwn = number(digits, "wwn", UINT64_MAX, 16);
        } else if (k == "old") {
            f.old_state = (uint32_t)number(v, "old", UINT32_MAX);
        } else if (k == "new") {
            f.new_state = (uint32_t)number(v, "new", UINT32_MAX);
        } else {
            // The reason is an int in the record, so it is capped at INT32_MAX.
            f.reason = (int)number(v, "reason", INT32_MAX);
        }
    }
    return f;
}

std::string make_event_record(uint32_t type, const EventFields &f)
{
    bool one_drive = names_one_drive(type);
    // Fields are not checked against the type here, so a WWN given for a type that names no drive
    // still yields a drive record below.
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
    // Bytes shorter than the header are reported by their length only.
    if (bytes.size() < sizeof(evt_t))
        return "short record of " + std::to_string(bytes.size()) + " bytes";
    evt_t h;
    memcpy(&h, bytes.data(), sizeof(h));
    std::string out = "type=" + std::to_string(h.type) + " total_len=" + std::to_string(h.total_len);
    // The WWN is printed whenever the bytes are long enough for a drive record, whatever the type
    // says.
    if (bytes.size() >= sizeof(evt_acl_t)) {
        uint64_t wwn;
        memcpy(&wwn, bytes.data() + offsetof(evt_acl_t, acl_wwn), sizeof(wwn));
        char buf[20];
        snprintf(buf, sizeof(buf), "%016" PRIX64, wwn);
        out += std::string(" wwn=") + buf;
    }
    // The states and reason are added only when the type is a state change and the bytes cover
    // that whole record.
    if (h.type == EVT_DISK_STATE_CHANGE && bytes.size() >= sizeof(evt_dskstc_t)) {
        evt_dskstc_t e;
        memcpy(&e, bytes.data(), sizeof(e));
        out += " old=" + std::to_string(e.dskstc_oldstate) + " new=" + std::to_string(e.dskstc_newstate) +
               " reason=" + std::to_string(e.dskstc_reason);
    }
    return out;
}

}  // namespace tools
