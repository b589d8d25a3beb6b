// vlk-sim: describe, change and inspect a simulated storage system.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/description.h"
#include "sim/drive.h"
#include "sim/events.h"
#include "faults/fault_book.h"
#include "sim/file_util.h"
#include "sim/kv_line.h"
#include "platform.h"
#include "sim_generator.h"
#include "vlk_cxx.h"
#include "vlk_docdb.h"
#include "vlk_evt.h"
#include "vlk_mcall.h"
#include "vlk_pr.h"
#include "vlk_sys.h"

using namespace vlk::sim;

namespace {

// Printed to stdout for help, to stderr when no command is given, and after the message of every
// Usage error.
const char USAGE[] =
    "usage: vlk-sim [-d DIR] COMMAND [ARGS]\n"
    "  DIR is the simulated system's directory (default: $VLK_SIM_DIR)\n"
    "\n"
    "describing the system:\n"
    "  create [nodes=N] [cages=N] [drives=N] [seed=N] [force=1]   make a new system\n"
    "  show                                  print the description\n"
    "  list                                  the drives, one per line\n"
    "  system KEY=VALUE...                   name id serial series release build master\n"
    "  startup KEY=VALUE...                  mode pfail text\n"
    "  cage add|set ID KEY=VALUE...          fw_a fw_b name\n"
    "  drive add KEY=VALUE...                wwn=W is required; see docs for every field\n"
    "  drive set WWN KEY=VALUE...            state failed fw path primary secondary history ...\n"
    "  drive remove WWN\n"
    "  drive reset WWN                       drop the drive's error-history nexus and snapshot\n"
    "  fault add KEY=VALUE...                op=... [wwn=] [node=] [nth=] [times=] [code=] [sense=] [xfer=] [text=]\n"
    "  fault clear | fault list\n"
    "events:\n"
    "  event TYPE [wwn=W] [old=S] [new=S] [reason=R]   queue an event; TYPE is a number or one of\n"
    "        admitpd drive_fw cage_fw upgrade present state servicemag unknown\n"
    "  event-raw HEXBYTES                    queue a raw event record\n"
    "  events                                the queued events\n"
    "  consume [wait=1] [ack=0|1]            take one event through the event manager (as node $VLK_NODE)\n"
    "what the drives received:\n"
    "  trace WWN                             every command the drive received\n"
    "  acl WWN [raw=1]                       the drive's Application Client page, decoded\n"
    "  history WWN [out=FILE]                the drive's error history as the drive holds it\n"
    "through the platform calls (as node $VLK_NODE):\n"
    "  showpd [wwn=W]                        the disk-show management call\n"
    "  read-history WWN out=FILE             snapshot, read and clear through disk_docdb\n"
    "  stamp WWN TEXT                        write TEXT into the drive's Application Client page\n"
    "  repo                                  the collection records of table \"wuxo\"\n"
    "  repo get KEY | repo set KEY node0=N node1=N time0=T time1=T\n";

// Marks a mistake in the command line. main prints the usage text after it and exits with 2, while
// any other exception exits with 1 and no usage text.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Set once by main, from -d or VLK_SIM_DIR, before any command runs; every path below is built on
// it.
std::string sim_dir;

std::string conf_path() { return sim_dir + "/system.conf"; }

// Every command that changes the description reads the whole file, changes it in memory and writes
// it back whole. An exception before save therefore leaves the file as it was.
SystemDescription load() { return SystemDescription::parse(read_file(conf_path())); }
void save(const SystemDescription &sd) { write_file_atomic(conf_path(), sd.render()); }

// Each word from index `from` on must be KEY=VALUE with a non-empty key; an empty value is
// allowed. A repeated key keeps its last value, so "a=1 a=2" gives a=2. Callers see the keys in
// sorted order, not in the order they were typed.
std::map<std::string, std::string> kv_args(const std::vector<std::string> &args, size_t from)
{
    std::map<std::string, std::string> out;
    for (size_t i = from; i < args.size(); i++) {
        auto eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0)
            throw Usage("\"" + args[i] + "\" is not KEY=VALUE");
        out[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    return out;
}

// Reads a required positional word, so a short command line gives "missing WHAT" instead of
// reading past the end of args.
std::string need(const std::vector<std::string> &args, size_t i, const char *what)
{
    if (i >= args.size())
        throw Usage(std::string("missing ") + what);
    return args[i];
}

int cmd_create(const std::vector<std::string> &args)
{
    auto kv = kv_args(args, 1);
    GeneratorOptions opt;
    // Only the exact value 1 forces, so force=yes is taken as no.
    bool force = false;
    for (auto &[k, v] : kv) {
        if (k == "nodes") opt.nodes = (int)parse_u64(v, k);
        else if (k == "cages") opt.cages = (int)parse_u64(v, k);
        else if (k == "drives") opt.drives = (int)parse_u64(v, k);
        else if (k == "seed") opt.seed = parse_u64(v, k);
        else if (k == "force") force = v == "1";
        else throw Usage("create: unknown setting \"" + k + "\"");
    }
    if (opt.nodes < 1 || opt.nodes > 8)
        throw Usage("create: nodes must be 1 to 8");
    if (opt.drives > 4096)
        throw Usage("create: at most 4096 drives");
    // Every setting is checked above before anything is written, so a rejected create leaves the
    // directory untouched. A forced create rewrites system.conf and faults.conf but deletes
    // nothing.
    if (file_exists(conf_path()) && !force)
        throw std::runtime_error(conf_path() + " exists already (force=1 replaces it)");
    // The directories are made before any file is written into them.
    for (const char *sub : {"/drives", "/events", "/run", "/root/common/tmp", "/root/var/opt/vlk/touchfiles"})
        make_dirs(sim_dir + sub);
    write_file_atomic(sim_dir + "/faults.conf", "# fault op=... see docs/simulated-system.md\n");
    save(generate_system(opt));
    printf("created %s: %d nodes, %d cages, %d drives\n", sim_dir.c_str(), opt.nodes, opt.cages, opt.drives);
    // The hint shows the environment a node of this system is started with.
    printf("run a node with: VLK_SIM_DIR=%s VLK_NODE=0 VLK_ROOT=%s/root wuxo\n", sim_dir.c_str(), sim_dir.c_str());
    return 0;
}

// Prints one line per drive, in description order. POSITION is cage:mag:slot, and PATH is 1 when
// the path flag is set. The last column reads " sid" with the feature on, " sid(no)" with it off,
// and nothing when sid is unset.
int cmd_list()
{
    SystemDescription sd = load();
    printf("%-16s %4s %9s %-8s %-16s %-4s %-12s %3s %3s %4s %5s %6s %9s\n", "WWN", "ID", "POSITION", "VENDOR",
           "PRODUCT", "FW", "SERIAL", "PRI", "SEC", "PATH", "STATE", "FAILED", "HISTORY");
    for (const DriveDesc &d : sd.drives) {
        char pos[32];
        snprintf(pos, sizeof(pos), "%u:%u:%u", d.cage, d.mag, d.slot);
        printf("%-16s %4u %9s %-8s %-16s %-4s %-12s %3d %3d %4d %5u %6" PRIu64 " %9" PRIu64 "%s\n",
               wwn_text(d.wwn).c_str(), d.id, pos, d.vendor.c_str(), d.product.c_str(), d.fw.c_str(),
               d.serial.c_str(), d.primary, d.secondary, d.path ? 1 : 0, d.state, d.failed, d.history,
               d.sid ? (d.feature ? " sid" : " sid(no)") : "");
    }
    return 0;
}

// Serves both the system and startup commands; `startup` picks which part of the description each
// KEY=VALUE goes to.
int cmd_system(const std::vector<std::string> &args, bool startup)
{
    SystemDescription sd = load();
    auto kv = kv_args(args, 1);
    // At least one field is required, so a bare "system" is a usage error and not a rewrite of an
    // unchanged file.
    if (kv.empty())
        throw Usage("nothing to change");
    for (auto &[k, v] : kv) {
        if (startup)
            apply_startup_field(sd.startup, k, v);
        else
            apply_system_field(sd.system, k, v);
    }
    save(sd);
    return 0;
}

int cmd_cage(const std::vector<std::string> &args)
{
    // The id is parsed before the description is loaded, so a bad id fails without reading the
    // file.
    std::string sub = need(args, 1, "cage add|set");
    uint32_t id = (uint32_t)parse_u64(need(args, 2, "cage id"), "cage id");
    SystemDescription sd = load();
    CageDesc *cage = nullptr;
    // The loop keeps the last cage with this id if the description holds more than one.
    for (auto &c : sd.cages)
        if (c.id == id)
            cage = &c;
    if (sub == "add") {
        if (cage)
            throw std::runtime_error("cage " + std::to_string(id) + " exists already");
        // A new cage starts with these defaults and then takes its fields the way set does, so
        // "cage add 5" alone adds the defaults. The pointer into sd.cages stays valid because
        // nothing is added to the vector after it.
        sd.cages.push_back(CageDesc{id, "0100", "0100", ""});
        cage = &sd.cages.back();
    } else if (sub != "set") {
        throw Usage("cage: add or set");
    } else if (!cage) {
        throw std::runtime_error("no cage " + std::to_string(id));
    }
    for (auto &[k, v] : kv_args(args, 3))
        apply_cage_field(*cage, k, v);
    save(sd);
    return 0;
}

int cmd_drive(const std::vector<std::string> &args)
{
    std::string sub = need(args, 1, "drive add|set|remove|reset");
    SystemDescription sd = load();
    // add builds a fresh drive from the fields alone; every other subcommand needs an existing
    // drive, found by WWN.
    if (sub == "add") {
        auto kv = kv_args(args, 2);
        if (!kv.count("wwn"))
            throw Usage("drive add: wwn=W is required");
        DriveDesc d;
        // Fields are applied in sorted key order, not in the order they were given on the line.
        for (auto &[k, v] : kv)
            apply_drive_field(d, k, v);
        // The duplicate check needs the parsed WWN, so it comes after every field is applied. A
        // bad field is therefore reported before a duplicate.
        if (sd.find_drive(d.wwn))
            throw std::runtime_error("drive " + wwn_text(d.wwn) + " exists already");
        sd.drives.push_back(d);
        save(sd);
        return 0;
    }
    uint64_t wwn = parse_wwn(need(args, 2, "WWN"));
    // An unknown subcommand is reported only after the WWN is parsed and found, so "drive foo W"
    // for an unknown W says "no drive".
    DriveDesc *d = sd.find_drive(wwn);
    if (!d)
        throw std::runtime_error("no drive " + wwn_text(wwn));
    if (sub == "set") {
        auto kv = kv_args(args, 3);
        if (kv.empty())
            throw Usage("nothing to change");
        for (auto &[k, v] : kv) {
            // The WWN is what finds the drive here and in drive_dir, so it is refused as a field
            // to set.
            if (k == "wwn")
                throw Usage("a drive's wwn cannot change; remove it and add another");
            apply_drive_field(*d, k, v);
        }
        save(sd);
    } else if (sub == "remove") {
        // The index is the pointer's distance from the start of the vector; d is not used after
        // the erase.
        sd.drives.erase(sd.drives.begin() + (d - sd.drives.data()));
        save(sd);
    } else if (sub == "reset") {
        // reset only calls reset_runtime on the system directory; the description is not saved.
        reset_runtime(sim_dir, wwn);
    } else {
        throw Usage("drive: add, set, remove or reset");
    }
    return 0;
}

int cmd_fault(const std::vector<std::string> &args)
{
    std::string sub = need(args, 1, "fault add|clear|list");
    std::string path = sim_dir + "/faults.conf";
    if (sub == "clear") {
        // clear empties faults.conf and removes run/faults.used. unlink's result is ignored, so
        // clearing when no faults.used exists is no error.
        write_file_atomic(path, "");
        unlink((sim_dir + "/run/faults.used").c_str());
        return 0;
    }
    if (sub == "list") {
        // Prints the file as stored, or nothing when it does not exist.
        fputs(read_file_if_exists(path).c_str(), stdout);
        return 0;
    }
    if (sub != "add")
        throw Usage("fault: add, clear or list");
    // The words are prefixed with "fault" so they parse like a line of the file: "fault add op=X
    // nth=2" becomes the words fault, op=X, nth=2.
    std::vector<std::string> words = {"fault"};
    words.insert(words.end(), args.begin() + 2, args.end());
    KvLine l = parse_kv_words(words);
    // A fresh id makes a fault added again count its uses from nothing.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The id has the form seconds.microseconds.pid, such as "100.42.1234".
    l.set("id", std::to_string(tv.tv_sec) + "." + std::to_string(tv.tv_usec) + "." + std::to_string(getpid()));
    vlk::parse_fault_line(l);  // reject a bad fault before it is written
    // The file is read after validation, and a missing final newline is added so the new line
    // never joins the last one.
    std::string text = read_file_if_exists(path);
    if (!text.empty() && text.back() != '\n')
        text += "\n";
    write_file_atomic(path, text + l.text() + "\n");
    return 0;
}

// Same names as tools::event_type, but a number goes through parse_u64 and its range check.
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

// Stamps the header from one clock reading. id takes the microseconds, eincn the seconds, nid the
// master node, and evt_time the microseconds since the epoch; 100 s and 250 us give an evt_time of
// 100000250. len is the size of the whole record, not only the header.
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

// Builds one of three record shapes straight from the description: a state change, a drive record,
// or the bare header. The node written into each is the description's master.
int cmd_event(const std::vector<std::string> &args)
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
        // A WWN the description does not know is still queued, with 0xFFFFFFFE as its drive id.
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
    // The text post returns is printed as given.
    printf("%s\n", vlk::platform().events->post(CONSUMER_ACL, bytes).c_str());
    return 0;
}

// All words after the command are joined, so the bytes may be spread over several arguments.
// Spaces, colons and newlines are skipped: "3c 00:01" gives the digits 3c0001, which are three
// bytes. An odd number of digits is refused, not padded.
int cmd_event_raw(const std::vector<std::string> &args)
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
    // The bytes are queued as they are, with no check of the header or of total_len against their
    // length.
    printf("%s\n", vlk::platform().events->post(CONSUMER_ACL, bytes).c_str());
    return 0;
}

// Gives the same line as describe_event_record, but reads the WWN at byte 48 and prints it through
// wwn_text. The 256-byte buffer cuts off anything longer.
std::string describe_event(const std::string &bytes)
{
    char buf[256];
    if (bytes.size() < sizeof(evt_t))
        return "short record of " + std::to_string(bytes.size()) + " bytes";
    evt_t h;
    memcpy(&h, bytes.data(), sizeof(h));
    // n counts the characters written so far, so each addition starts where the last one ended.
    int n = snprintf(buf, sizeof(buf), "type=%u total_len=%u", h.type, h.total_len);
    if (bytes.size() >= sizeof(evt_acl_t)) {
        uint64_t wwn;
        memcpy(&wwn, bytes.data() + 48, 8);
        n += snprintf(buf + n, sizeof(buf) - (size_t)n, " wwn=%s", wwn_text(wwn).c_str());
    }
    if (h.type == EVT_DISK_STATE_CHANGE && bytes.size() >= sizeof(evt_dskstc_t)) {
        evt_dskstc_t e;
        memcpy(&e, bytes.data(), sizeof(e));
        snprintf(buf + n, sizeof(buf) - (size_t)n, " old=%u new=%u reason=%d", e.dskstc_oldstate, e.dskstc_newstate,
                 e.dskstc_reason);
    }
    return buf;
}

int cmd_events()
{
    // Lists only names containing ".evt", sorted by name; a queue directory that cannot be opened
    // prints nothing.
    std::string dir = event_queue_dir(sim_dir, CONSUMER_ACL);
    std::vector<std::string> names;
    if (DIR *dp = opendir(dir.c_str())) {
        while (struct dirent *de = readdir(dp))
            if (strstr(de->d_name, ".evt"))
                names.push_back(de->d_name);
        closedir(dp);
    }
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        printf("%s %s\n", n.c_str(), describe_event(read_file(dir + "/" + n)).c_str());
    return 0;
}

int cmd_consume(const std::vector<std::string> &args)
{
    auto kv = kv_args(args, 1);
    // wait defaults to off and ack to on: only wait=1 waits, and only ack=0 leaves the event
    // queued.
    bool wait = kv.count("wait") && kv["wait"] == "1";
    bool ack = !kv.count("ack") || kv["ack"] != "0";
    evt_consumer_handle_t h = nullptr;
    int rc = evt_get_handle(&h, CONSUMER_ACL);
    if (rc != EM_SUCCESS)
        throw std::runtime_error("evt_get_handle failed: " + std::to_string(rc));
    evt_t *evt = nullptr;
    rc = evt_get_next(h, wait ? 1 : 0, 0, &evt);
    // An empty queue is not an error: it prints "no event" and exits 0.
    if (rc == EM_NO_MORE_EVENTS) {
        printf("no event\n");
        return 0;
    }
    if (rc != EM_SUCCESS)
        throw std::runtime_error("evt_get_next failed: " + std::to_string(rc));
    // The record is described using its own total_len as its length.
    printf("%s%s\n", describe_event(std::string(reinterpret_cast<const char *>(evt), evt->total_len)).c_str(),
           ack ? " (acknowledged)" : " (left queued)");
    // Without the ack the event stays queued; the copy in hand is freed either way.
    if (ack)
        evt_ack(h, evt);
    evt_free(evt, evt->total_len);
    return 0;
}

int cmd_trace(const std::vector<std::string> &args)
{
    uint64_t wwn = parse_wwn(need(args, 1, "WWN"));
    // Prints the drive's trace file, or nothing when there is no trace file.
    fputs(read_file_if_exists(drive_dir(sim_dir, wwn) + "/trace").c_str(), stdout);
    return 0;
}

int cmd_acl(const std::vector<std::string> &args)
{
    uint64_t wwn = parse_wwn(need(args, 1, "WWN"));
    auto kv = kv_args(args, 2);
    // An empty or missing page file prints a notice and exits 0.
    std::string page = read_file_if_exists(drive_dir(sim_dir, wwn) + "/acl_page.bin");
    if (page.empty()) {
        printf("drive %s has no Application Client page\n", wwn_text(wwn).c_str());
        return 0;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(page.data());
    // raw=1 dumps the bytes in hex, 16 to a line.
    if (kv.count("raw") && kv["raw"] == "1") {
        for (size_t i = 0; i < page.size(); i++)
            printf("%02X%s", p[i], (i % 16 == 15 || i + 1 == page.size()) ? "\n" : " ");
        return 0;
    }
    // The page header is 4 bytes: the page code is the low six bits of byte 0, and the length is
    // bytes 2 and 3, big-endian.
    printf("page 0x%02X, page length %u\n", p[0] & 0x3F, (unsigned)((p[2] << 8) | p[3]));
    std::string text;
    // Each parameter is a 4-byte header (a 2-byte code, a control byte and a length byte) followed
    // by its data, and pos moves on by 4 plus the stated length. Data that runs past the page is
    // cut to what is there. The loop stops when fewer than 4 bytes remain.
    for (size_t pos = 4; pos + 4 <= page.size();) {
        unsigned code = (unsigned)((p[pos] << 8) | p[pos + 1]);
        unsigned len = p[pos + 3];
        printf("parameter 0x%04X control 0x%02X length %u\n", code, p[pos + 2], len);
        std::string data(page.data() + pos + 4, std::min<size_t>(len, page.size() - pos - 4));
        // Each parameter adds its data up to the first zero byte, so the zero padding cmd_stamp
        // leaves is dropped and the pieces join into one text.
        text += data.substr(0, data.find('\0'));
        pos += 4 + len;
    }
    size_t start = 0;
    // The joined text is printed one tab-separated field per line; text without a tab is printed
    // as one line.
    while (start < text.size()) {
        size_t tab = text.find('\t', start);
        printf("  %s\n", text.substr(start, tab == std::string::npos ? std::string::npos : tab - start).c_str());
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    return 0;
}

int cmd_history(const std::vector<std::string> &args)
{
    uint64_t wwn = parse_wwn(need(args, 1, "WWN"));
    auto kv = kv_args(args, 2);
    SystemDescription sd = load();
    const DriveDesc *d = sd.find_drive(wwn);
    if (!d)
        throw std::runtime_error("no drive " + wwn_text(wwn));
    std::string bytes;
    // A drive with a history_file gives that file's bytes. Otherwise d->history bytes are
    // generated from the drive's seed, or from its WWN when the seed is 0.
    if (!d->history_file.empty()) {
        bytes = read_file(d->history_file);
    } else {
        bytes.resize(d->history);
        fill_history(d->seed ? d->seed : d->wwn, 0, reinterpret_cast<uint8_t *>(bytes.data()), bytes.size());
    }
    // out=FILE writes the bytes to a file; without it they go raw to stdout.
    if (kv.count("out")) {
        write_file_atomic(kv["out"], bytes);
    } else {
        fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    return 0;
}

int cmd_showpd(const std::vector<std::string> &args)
{
    auto kv = kv_args(args, 1);
    auto *req = static_cast<pdscmd_t *>(mcall_alloc(MCPD_SHOW, sizeof(pdscmd_t)));
    if (!req)
        throw std::runtime_error("out of memory");
    pdspec_all(&req->pscmd_spec);
    // Without wwn= the call asks for every drive.
    if (kv.count("wwn"))
        req->pscmd_spec.ps_wwn = parse_wwn(kv["wwn"]);
    // The error text is copied before the request is freed, because it lives inside the request.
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

// One drive's record through the disk-show call, for the commands that talk to a drive.
struct OneDrive {
    pdscmd_t *req = nullptr;
    // Uses the direct show call for a single WWN. A failed call or an answer with no drives
    // throws, and pd() is the first record of the answer.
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
    // Freeing on scope exit keeps the record alive across every send of a command.
    ~OneDrive() { mcall_free(req); }
    disk_t *pd() { return &req->pscmd_disks[0]; }
};

struct Request {
    docdb_t *dc;
    // Allocates the header and a data buffer of buflen bytes as one block and records the buffer
    // size.
    explicit Request(size_t buflen) : dc(static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + buflen)))
    {
        dc->dc_buflen = (vlk_u32)buflen;
    }
    ~Request() { ioctl_free(&dc); }
};

// Every command goes out on the drive's primary path: the node and handle come from that port and
// the drive id from the record, with a limit of 30000 in dc_msec. A drive with no primary path
// fails before anything is sent. A failed call throws with `what` and the error text.
void send(disk_t *pd, docdb_t *dc, const char *what)
{
    port_t *port = disk_primary(pd);
    if (!port)
        throw std::runtime_error("drive has no primary path");
    dc->dc_hdr.io_node = (vlk_u8)disk_primarynode(pd);
    dc->dc_handle = reinterpret_cast<void *>(port->p_handle);
    dc->dc_pdid = pd->d_id;
    dc->dc_msec = 30000;
    if (disk_docdb(pd, dc) != 0) {
        char text[512];
        docdb_errtext(dc, text, " ");
        throw std::runtime_error(std::string(what) + " failed: " + text);
    }
}

int cmd_read_history(const std::vector<std::string> &args)
{
    OneDrive drive(parse_wwn(need(args, 1, "WWN")));
    auto kv = kv_args(args, 2);
    // out= is checked after the drive lookup, so a missing drive is reported first.
    if (!kv.count("out"))
        throw Usage("read-history: out=FILE is required");
    // Reads go in pieces of 262144 bytes (256 KiB), the size of the buffer.
    const uint32_t piece = 262144;
    Request r(piece);
    docdb_t *dc = r.dc;
    // Three steps run in order on one buffer: the snapshot, then reads until a short one, then the
    // clear. A failure in any step throws before the file is written.
    dc->dc_buftype = buftype_from_cdb(0x3C);
    uint8_t create[10] = {0x3C, 0x1C, 0x03, 0, 0, 0, 0, 0, 0, 0};
    memcpy(dc->dc_cdb, create, sizeof(create));
    send(drive.pd(), dc, "snapshot");
    std::string bytes;
    for (uint32_t offset = 0;; offset += piece) {
        // The offset goes big-endian into bytes 3 to 5 and the length into bytes 6 to 8; for
        // example, offset 262144 gives the bytes 04 00 00.
        uint8_t read[10] = {0x3C, 0x1C, 0x80, (uint8_t)(offset >> 16), (uint8_t)(offset >> 8), (uint8_t)offset,
                            (uint8_t)(piece >> 16), (uint8_t)(piece >> 8), (uint8_t)piece, 0};
        memcpy(dc->dc_cdb, read, sizeof(read));
        send(drive.pd(), dc, "read");
        // A reported length above the piece is cut to the piece. The loop ends on the first short
        // read: 600000 bytes take reads of 262144, 262144 and 75712. A size that is an exact
        // multiple of the piece ends with one more read of 0 bytes.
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

int cmd_stamp(const std::vector<std::string> &args)
{
    OneDrive drive(parse_wwn(need(args, 1, "WWN")));
    std::string text = need(args, 2, "TEXT");
    // The text is cut into parameters of 252 data bytes, each 256 bytes with its header, and npar
    // is size/252 + 1. So 300 bytes give 2 parameters and a len of 4 + 512 = 516. Exactly 252
    // bytes also give 2, the second all zeros, and an empty text gives 1.
    size_t npar = text.size() / 252 + 1;
    size_t len = 4 + npar * 256;
    // At most 16 parameters: text of up to 4031 bytes is accepted, while 4032 gives 17 and is
    // refused. The check comes before the buffer is allocated.
    if (npar > 16)
        throw Usage("stamp: text too long");
    Request r(len);
    docdb_t *dc = r.dc;
    dc->dc_buftype = buftype_from_cdb(0x4C);
    uint8_t *b = dc->dc_buffer;
    // Zeroing leaves each parameter's unused data bytes at zero, which is where cmd_acl stops
    // reading its text.
    memset(b, 0, len);
    b[0] = 0x0F;
    // Bytes 2 and 3 carry the page length without its 4-byte header, big-endian.
    b[2] = (uint8_t)((len - 4) >> 8);
    b[3] = (uint8_t)(len - 4);
    for (size_t i = 0; i < npar; i++) {
        uint8_t *p = b + 4 + i * 256;
        // The parameter code is 0x10 and the index, so codes run 0x1000, 0x1001, and so on, as
        // cmd_acl reads bytes 0 and 1. Byte 3 is the fixed length 0xFC, which is 252.
        p[0] = 0x10;
        p[1] = (uint8_t)i;
        p[2] = 0x83;
        p[3] = 0xFC;
        // Parameters past the end of the text stay all zeros.
        if (i * 252 < text.size())
            memcpy(p + 4, text.data() + i * 252, std::min<size_t>(252, text.size() - i * 252));
    }
    // The whole buffer length goes big-endian into bytes 7 and 8 of the command.
    uint8_t cdb[10] = {0x4C, 0x01, 0x40, 0, 0, 0, 0, (uint8_t)(len >> 8), (uint8_t)len, 0};
    memcpy(dc->dc_cdb, cdb, sizeof(cdb));
    send(drive.pd(), dc, "LOG SELECT");
    printf("%u bytes written\n", dc->dc_xferedlen);
    return 0;
}

std::string time_text(int64_t t)
{
    // A time of 0 is printed alone, with no date.
    if (t == 0)
        return "0";
    time_t tt = (time_t)t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[64];
    // The date is written with underscores in place of spaces, so the whole time stays one word on
    // the line.
    strftime(buf, sizeof(buf), "%Y-%m-%d_%T_UTC", &tm);
    return std::to_string(t) + " (" + buf + ")";
}

void print_record(const std::string &key, const void *value, size_t len)
{
    // Only a 24-byte value is read as a record: two 32-bit nodes in bytes 0 to 7, then two 64-bit
    // times in bytes 8 to 23. Any other length is reported by its size.
    if (len != 24) {
        printf("%s value of %zu bytes\n", key.c_str(), len);
        return;
    }
    int32_t node[2];
    int64_t t[2];
    memcpy(node, value, 8);
    memcpy(t, static_cast<const char *>(value) + 8, 16);
    printf("%s node0=%d time0=%s node1=%d time1=%s\n", key.c_str(), node[0], time_text(t[0]).c_str(), node[1],
           time_text(t[1]).c_str());
}

std::string repo_path()
{
    // VLK_PR_DB names the database when it is set and not empty; otherwise it is repository.sqlite
    // in the system directory.
    const char *db = getenv("VLK_PR_DB");
    return db && *db ? db : sim_dir + "/repository.sqlite";
}

// Lists the records by reading the SQLite file read-only, not through the platform calls, so it
// starts no repository transaction.
int cmd_repo_list()
{
    sqlite3 *db = nullptr;
    // The handle is closed even when the open fails, as SQLite asks. This case prints "no
    // repository yet" and exits 0.
    if (sqlite3_open_v2(repo_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        printf("no repository yet\n");
        return 0;
    }
    // Waits up to 2000 ms for a lock held by a writer instead of failing at once.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *s = nullptr;
    // A failed prepare, for example when the tables do not exist yet, prints "no records".
    if (sqlite3_prepare_v2(db,
                           "SELECT e.key, e.value FROM pr_entries e JOIN pr_tables t ON e.tbl = t.id "
                           "WHERE t.name = 'wuxo' ORDER BY e.key",
                           -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        printf("no records\n");
        return 0;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
        // Keys are taken as blobs with their byte count, so they need not end in a zero byte.
        std::string key(static_cast<const char *>(sqlite3_column_blob(s, 0)), (size_t)sqlite3_column_bytes(s, 0));
        print_record(key, sqlite3_column_blob(s, 1), (size_t)sqlite3_column_bytes(s, 1));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return 0;
}

// A read or write of one record in one repository transaction, through the platform calls.
int cmd_repo_record(const std::vector<std::string> &args)
{
    // args[1] exists here because run sends only "repo get" and "repo set" to this function.
    std::string sub = args[1];
    std::string key = need(args, 2, "KEY");
    pr_tableid table;
    pr_transid trans;
    // The table is looked up with the create and replicate flags. One read-write transaction then
    // covers both the read and the write.
    int rc = pr_lookup_table("wuxo", PRFLG_CREATE | PRFLG_REPLICATE, &table);
    if (rc != PR_SUCCESS)
        throw std::runtime_error("pr_lookup_table failed: code " + std::to_string(rc));
    rc = pr_start_trans_retry(&table, 1, PR_MODE_RW, &trans, 8, 60);
    if (rc != PR_SUCCESS) {
        pr_release_table(table);
        throw std::runtime_error("pr_start_trans_retry failed: code " + std::to_string(rc));
    }
    // rec starts as zeros, so a set on a missing key starts from all-zero fields: "repo set K
    // time1=5" stores 0, 0, 0 and 5.
    unsigned char rec[24] = {0};
    vlk_u32 len = sizeof(rec);
    int exists = 0;
    // The value is read only when the key exists. A get of a missing key changes nothing and
    // prints "has no record".
    rc = pr_key_exists(key.data(), (int)key.size(), &exists, trans, table);
    if (rc == PR_SUCCESS && exists)
        rc = pr_read_value(key.data(), (int)key.size(), rec, &len, trans, table);
    if (rc == PR_SUCCESS && sub == "set") {
        int32_t node[2];
        int64_t t[2];
        memcpy(node, rec, 8);
        memcpy(t, rec + 8, 16);
        // Only the named fields change; the others keep their stored values.
        for (auto &[k, v] : kv_args(args, 3)) {
            if (k == "node0") node[0] = (int32_t)parse_i64(v, k);
            else if (k == "node1") node[1] = (int32_t)parse_i64(v, k);
            else if (k == "time0") t[0] = parse_i64(v, k);
            else if (k == "time1") t[1] = parse_i64(v, k);
            else throw Usage("repo set: node0 node1 time0 time1");
        }
        memcpy(rec, node, 8);
        memcpy(rec + 8, t, 16);
        rc = pr_set_entry(key.data(), (int)key.size(), rec, sizeof(rec), trans, table);
        exists = 1;
        len = sizeof(rec);
    }
    // Commits on success and aborts on any failure, and the table is released either way before
    // the result is checked. The code reported is rc when it failed, otherwise the commit's code.
    int c = rc == PR_SUCCESS ? pr_commit_trans(trans) : pr_abort_trans(trans);
    pr_release_table(table);
    if (rc != PR_SUCCESS || c != PR_SUCCESS)
        throw std::runtime_error("repository operation failed: code " + std::to_string(rc ? rc : c));
    if (!exists)
        printf("%s has no record\n", key.c_str());
    else
        print_record(key, rec, len);
    return 0;
}

int run(const std::vector<std::string> &args)
{
    // Dispatches on the first word. Each command finds its own arguments in `args`, where args[0]
    // is the command itself.
    const std::string &cmd = args[0];
    if (cmd == "create") return cmd_create(args);
    if (cmd == "show") { fputs(read_file(conf_path()).c_str(), stdout); return 0; }
    if (cmd == "list") return cmd_list();
    if (cmd == "system") return cmd_system(args, false);
    if (cmd == "startup") return cmd_system(args, true);
    if (cmd == "cage") return cmd_cage(args);
    if (cmd == "drive") return cmd_drive(args);
    if (cmd == "fault") return cmd_fault(args);
    if (cmd == "event") return cmd_event(args);
    if (cmd == "event-raw") return cmd_event_raw(args);
    if (cmd == "events") return cmd_events();
    if (cmd == "consume") return cmd_consume(args);
    if (cmd == "trace") return cmd_trace(args);
    if (cmd == "acl") return cmd_acl(args);
    if (cmd == "history") return cmd_history(args);
    if (cmd == "showpd") return cmd_showpd(args);
    if (cmd == "read-history") return cmd_read_history(args);
    if (cmd == "stamp") return cmd_stamp(args);
    // "repo get" and "repo set" work on one record, a bare "repo" lists them all, and any other
    // word after repo is a usage error.
    if (cmd == "repo") {
        if (args.size() >= 2 && (args[1] == "get" || args[1] == "set"))
            return cmd_repo_record(args);
        if (args.size() > 1)
            throw Usage("repo: get or set");
        return cmd_repo_list();
    }
    throw Usage("unknown command \"" + cmd + "\"");
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // -d must come first. It is also exported as VLK_SIM_DIR, overwriting any value, so anything
    // in this process that reads the variable sees the same directory.
    if (args.size() >= 2 && args[0] == "-d") {
        sim_dir = args[1];
        args.erase(args.begin(), args.begin() + 2);
        setenv("VLK_SIM_DIR", sim_dir.c_str(), 1);
    } else if (const char *env = getenv("VLK_SIM_DIR")) {
        sim_dir = env;
    }
    // Help is handled before the directory check, so it works without a system. No command at all
    // prints the usage to stderr and exits 2; an explicit help request goes to stdout and exits 0.
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        fputs(USAGE, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (sim_dir.empty()) {
        fprintf(stderr, "vlk-sim: no system directory: give -d DIR or set VLK_SIM_DIR\n");
        return 2;
    }
    // A command's own return value is the exit code; otherwise a usage mistake exits 2 and any
    // other failure exits 1.
    try {
        return run(args);
    } catch (const Usage &e) {
        fprintf(stderr, "vlk-sim: %s\n%s", e.what(), USAGE);
        return 2;
    } catch (const std::exception &e) {
        fprintf(stderr, "vlk-sim: %s\n", e.what());
        return 1;
    }
}
