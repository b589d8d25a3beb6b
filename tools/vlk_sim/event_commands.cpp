// Events: queued, listed and consumed through the platform's event source.
#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "command.h"
#include "platform.h"
#include "sim/kv_line.h"
#include "vlk_evt.h"
#include "vlk_mcall.h"

using namespace vlk::sim;

namespace vlk_sim {

namespace {
uint32_t event_type(const std::string &name)
{
    static const std::map<std::string, uint32_t> names = {
        {"admitpd", EVT_NEW_OBJ},      {"drive_fw", EVT_DRIVE_FW_UPDATE}, {"cage_fw", EVT_CAGE_FW_UPDATE},
        {"upgrade", EVT_ONLINE_UPGRADE}, {"present", EVT_DISK_PRESENT},  {"state", EVT_DISK_STATE_CHANGE},
        {"servicemag", EVT_SMAG_START}, {"unknown", EVT_UNKNOWN}};
    auto it = names.find(name);
    if (it != names.end())
        return it->second;
    return (uint32_t)parse_u64(name, "event type");
}

void fill_header(evt_t *h, uint32_t type, uint32_t len, int master)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    h->evt_id.id = (uint32_t)tv.tv_usec;
    h->evt_id.nid = (uint8_t)master;
    h->evt_id.eincn = (uint64_t)tv.tv_sec;
    h->evt_time = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
    h->type = type;
    h->total_len = len;
}

int cmd_event(const Args &args)
{
    uint32_t type = event_type(need(args, 1, "event TYPE"));
    auto kv = kv_args(args, 2);
    SystemDescription sd = load();
    std::string bytes;
    if (type == EVT_DISK_STATE_CHANGE) {
        evt_dskstc_t e{};
        if (!kv.count("wwn"))
            throw Usage("a state change needs wwn=W");
        e.dskstc_wwn = parse_wwn(kv["wwn"]);
        const DriveDesc *d = sd.find_drive(e.dskstc_wwn);
        e.dskstc_pdid = d ? d->id : 0xFFFFFFFEu;
        e.dskstc_oldstate = kv.count("old") ? (uint32_t)parse_u64(kv["old"], "old") : (uint32_t)PDS_VALID;
        e.dskstc_newstate = kv.count("new") ? (uint32_t)parse_u64(kv["new"], "new") : (uint32_t)PDS_INVALID;
        e.dskstc_reason = kv.count("reason") ? (int)parse_i64(kv["reason"], "reason") : 0;
        fill_header(&e.dskstc_hdr, type, sizeof(e), sd.system.master);
        bytes.assign(reinterpret_cast<const char *>(&e), sizeof(e));
    } else if (kv.count("wwn") || (type != EVT_ONLINE_UPGRADE && type != EVT_UNKNOWN && type != EVT_SMAG_START)) {
        evt_acl_t e{};
        if (!kv.count("wwn"))
            throw Usage("this event needs wwn=W");
        e.acl_wwn = parse_wwn(kv["wwn"]);
        fill_header(&e.hdr, type, sizeof(e), sd.system.master);
        bytes.assign(reinterpret_cast<const char *>(&e), sizeof(e));
    } else {
        evt_t e{};
        fill_header(&e, type, sizeof(e), sd.system.master);
        bytes.assign(reinterpret_cast<const char *>(&e), sizeof(e));
    }
    printf("%s\n", vlk::platform().events->post(CONSUMER_ACL, bytes).c_str());
    return 0;
}

int cmd_event_raw(const Args &args)
{
    std::string hex;
    for (size_t i = 1; i < args.size(); i++)
        hex += args[i];
    std::string bytes;
    std::string digits;
    for (char c : hex) {
        if (c == ' ' || c == ':' || c == '\n')
            continue;
        if (!isxdigit((unsigned char)c))
            throw Usage("event-raw: \"" + hex + "\" is not hexadecimal bytes");
        digits += c;
    }
    if (digits.empty() || digits.size() % 2)
        throw Usage("event-raw: an even, non-zero number of hexadecimal digits is needed");
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes += (char)strtoul(digits.substr(i, 2).c_str(), nullptr, 16);
    printf("%s\n", vlk::platform().events->post(CONSUMER_ACL, bytes).c_str());
    return 0;
}

std::string describe_event(const std::string &bytes)
{
    if (bytes.size() < sizeof(evt_t))
        return "short record of " + std::to_string(bytes.size()) + " bytes";
    evt_t h;
    memcpy(&h, bytes.data(), sizeof(h));
    std::string out = "type=" + std::to_string(h.type) + " total_len=" + std::to_string(h.total_len);
    if (bytes.size() >= sizeof(evt_acl_t)) {
        uint64_t wwn;
        memcpy(&wwn, bytes.data() + offsetof(evt_acl_t, acl_wwn), sizeof(wwn));
        out += " wwn=" + wwn_text(wwn);
    }
    if (h.type == EVT_DISK_STATE_CHANGE && bytes.size() >= sizeof(evt_dskstc_t)) {
        evt_dskstc_t e;
        memcpy(&e, bytes.data(), sizeof(e));
        out += " old=" + std::to_string(e.dskstc_oldstate) + " new=" + std::to_string(e.dskstc_newstate) +
               " reason=" + std::to_string(e.dskstc_reason);
    }
    return out;
}

int cmd_events()
{
    for (const vlk::QueuedEvent &e : vlk::platform().events->queued(CONSUMER_ACL))
        printf("%s %s\n", e.name.c_str(), describe_event(e.bytes).c_str());
    return 0;
}

int cmd_consume(const Args &args)
{
    auto kv = kv_args(args, 1);
    bool wait = kv.count("wait") && kv["wait"] == "1";
    bool ack = !kv.count("ack") || kv["ack"] != "0";
    evt_consumer_handle_t h = nullptr;
    int rc = evt_get_handle(&h, CONSUMER_ACL);
    if (rc != EM_SUCCESS)
        throw std::runtime_error("evt_get_handle failed: " + std::to_string(rc));
    evt_t *evt = nullptr;
    rc = evt_get_next(h, wait ? 1 : 0, 0, &evt);
    if (rc == EM_NO_MORE_EVENTS) {
        printf("no event\n");
        return 0;
    }
    if (rc != EM_SUCCESS)
        throw std::runtime_error("evt_get_next failed: " + std::to_string(rc));
    printf("%s%s\n", describe_event(std::string(reinterpret_cast<const char *>(evt), evt->total_len)).c_str(),
           ack ? " (acknowledged)" : " (left queued)");
    if (ack)
        evt_ack(h, evt);
    evt_free(evt, evt->total_len);
    return 0;
}
}  // namespace

const std::vector<Command> &event_commands()
{
    static const std::vector<Command> commands = {
        {"event", "events:",
         "  event TYPE [wwn=W] [old=S] [new=S] [reason=R]   queue an event; TYPE is a number or one of\n"
         "        admitpd drive_fw cage_fw upgrade present state servicemag unknown\n",
         cmd_event},
        {"event-raw", "events:", "  event-raw HEXBYTES                    queue a raw event record\n", cmd_event_raw},
        {"events", "events:", "  events                                the queued events\n",
         [](const Args &) { return cmd_events(); }},
        {"consume", "events:",
         "  consume [wait=1] [ack=0|1]            take one event through the event manager (as node $VLK_NODE)\n",
         cmd_consume},
    };
    return commands;
}

}  // namespace vlk_sim
