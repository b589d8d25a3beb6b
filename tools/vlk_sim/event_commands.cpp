// Events: queued, listed and consumed through the platform's event source.
#include <cstdio>
#include <cstring>

#include "command.h"
#include "event_record.h"
#include "platform.h"
#include "sim/kv_line.h"
#include "vlk_evt.h"
#include "vlk_mcall.h"
#include "vlk_sys.h"

using namespace vlk::sim;

namespace vlk_sim {

namespace {
// Builds a typed event record from the words after TYPE and posts it to the CONSUMER_ACL queue,
// then prints what post returns. The event's node is set to the description's master. With wwn=
// the drive id comes from the description, and is 0xFFFFFFFE when no drive there has that WWN.
int cmd_event(const Args &args)
{
    try {
        uint32_t type = tools::event_type(need(args, 1, "event TYPE"));
        tools::EventFields f = tools::event_fields(type, Args(args.begin() + 2, args.end()));
        SystemDescription sd = load();
        f.node = sd.system.master;
        if (f.wwn) {
            const DriveDesc *d = sd.find_drive(*f.wwn);
            f.pdid = d ? d->id : 0xFFFFFFFEu;
        }
        std::string bytes = tools::make_event_record(type, f);
        printf("%s\n", vlk::platform().events->post(CONSUMER_ACL, bytes).c_str());
    } catch (const tools::BadEvent &e) {
        throw Usage(e.what());
    }
    return 0;
}

// Every word after the command is joined into one string, so the bytes may be split over several
// arguments. Spaces, colons and newlines are then dropped, and each pair of hexadecimal digits
// becomes one byte: "0a:1B ff" posts the three bytes 0x0A, 0x1B and 0xFF. Any other character, no
// digits at all or an odd count of digits is a Usage error, and nothing is posted.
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
    // Each pass takes exactly two digits, which the even-count check above guarantees.
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes += (char)strtoul(digits.substr(i, 2).c_str(), nullptr, 16);
    printf("%s\n", vlk::platform().events->post(CONSUMER_ACL, bytes).c_str());
    return 0;
}

int cmd_events()
{
    // Lists the queue without consuming it: each queued event's name, followed by a decoded
    // description of its record bytes.
    for (const vlk::QueuedEvent &e : vlk::platform().events->queued(CONSUMER_ACL))
        printf("%s %s\n", e.name.c_str(), tools::describe_event_record(e.bytes).c_str());
    return 0;
}

// Takes one event through the event manager calls rather than through the platform queue. wait is
// on only for exactly wait=1, and acknowledgement is on unless ack=0, so with ack=0 the event
// stays queued for the next consumer.
int cmd_consume(const Args &args)
{
    auto kv = kv_args(args, 1);
    bool wait = kv.count("wait") && kv["wait"] == "1";
    bool ack = !kv.count("ack") || kv["ack"] != "0";
    // A queue fenced on mastership serves the master only: this process campaigns and waits its turn.
    if (vlk::platform().events->fetch_needs_mastership())
        wait_for_this_node_master();
    evt_consumer_handle_t h = nullptr;
    int rc = evt_get_handle(&h, CONSUMER_ACL);
    if (rc != EM_SUCCESS)
        throw std::runtime_error("evt_get_handle failed: " + std::to_string(rc));
    evt_t *evt = nullptr;
    // EM_NO_MORE_EVENTS is not treated as a failure: it prints "no event" and returns 0.
    rc = evt_get_next(h, wait ? 1 : 0, 0, &evt);
    if (rc == EM_NO_MORE_EVENTS) {
        printf("no event\n");
        return 0;
    }
    if (rc != EM_SUCCESS)
        throw std::runtime_error("evt_get_next failed: " + std::to_string(rc));
    // The record's length comes from its own total_len field. The event is acknowledged before
    // evt_free, because evt_ack is still handed the event.
    printf("%s%s\n", tools::describe_event_record(std::string(reinterpret_cast<const char *>(evt), evt->total_len)).c_str(),
           ack ? " (acknowledged)" : " (left queued)");
    if (ack)
        evt_ack(h, evt);
    evt_free(evt, evt->total_len);
    return 0;
}
}  // namespace

// Registers the four event commands under the "events:" help section. The vector is a
// function-local static, so the Command pointers that main collects stay valid for the whole run.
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
         "  consume [wait=1] [ack=0|1]            take one event through the event manager (as node $VLK_NODE;\n"
         "        with VLK_ETCD, as the master once this node is)\n",
         cmd_consume},
    };
    return commands;
}

}  // namespace vlk_sim
