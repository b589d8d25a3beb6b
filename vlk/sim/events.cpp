/*
 * Queues events as files in a per-consumer directory and hands them to consumers in queue order.
 * Producers take a cross-process lock, draw the next number from a shared sequence file and write
 * each event under a zero-padded name. get_next returns the oldest file its handle has not yet
 * delivered, optionally waiting on inotify, and ack deletes it. Handles from get_handle are freed
 * only when SimEvents is destroyed, and records from get_next go back through release.
 * queue_event_once makes a repeated post return the earlier name instead of queueing twice.
 */
#include "events.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "file_util.h"

// Per-handle state guarded by m: the names handed out and not yet acknowledged, which get_next
// skips, and the file each returned record came from, which ack looks up.
struct evt_consumer {
    int consumer;
    std::string dir;
    std::mutex m;
    std::set<std::string> delivered;  // handed out and not yet acknowledged
    std::map<evt_t *, std::string> names;
};

namespace vlk::sim {

namespace {
const size_t INOTIFY_BUFFER_SIZE = 4096;
const char QUEUED_SUFFIX[] = ".evt";
}  // namespace

std::string event_queue_dir(const std::string &sim_dir, int consumer)
{
    return sim_dir + "/events/" + std::to_string(consumer);
}

namespace {
// Takes the next sequence number and queues the record under it; the caller holds the sequence lock.
std::string queue_locked(const std::string &sim_dir, const std::string &dir, const std::string &bytes)
{
    std::string seq_path = sim_dir + "/events/seq";
    // A missing or empty sequence file reads as 0, so the first event is number 1.
    unsigned long long seq = strtoull(read_file_if_exists(seq_path).c_str(), nullptr, 10) + 1;
    // The number is stored before the event is written, so an event that fails to write leaves a
    // gap rather than a reused number.
    write_file_atomic(seq_path, std::to_string(seq) + "\n");
    char name[32];
    // Twenty zero-padded digits make name order match number order: number 7 becomes
    // 00000000000000000007.evt.
    snprintf(name, sizeof(name), "%020llu%s", seq, QUEUED_SUFFIX);
    // Written aside and renamed in, so a consumer never sees half an event.
    write_file_atomic(dir + "/" + name, bytes);
    return name;
}
}  // namespace

std::string queue_event(const std::string &sim_dir, int consumer, const std::string &bytes)
{
    std::string dir = event_queue_dir(sim_dir, consumer);
    make_dirs(dir);
    // The lock spans reading and writing the sequence, so no two processes draw the same number.
    FileLock lock(sim_dir + "/events/seq.lock");
    return queue_locked(sim_dir, dir, bytes);
}

std::string queue_event_once(const std::string &sim_dir, int consumer, const std::string &bytes, const PostKey &key)
{
    std::string dir = event_queue_dir(sim_dir, consumer);
    std::string posted = sim_dir + "/events/posted";
    make_dirs(dir);
    make_dirs(posted);
    FileLock lock(sim_dir + "/events/seq.lock");
    // The producer's last queued record: "<serial> <name>".
    std::string marker = posted + "/" + std::to_string(consumer) + "-" + key.producer;
    std::string last = read_file_if_exists(marker);
    std::string mine = key.serial + " ";
    // Only the latest serial per consumer and producer is kept: repeating it returns the queued
    // name, and any other serial is queued anew. The space after the serial stops "5" from
    // matching "51".
    if (last.compare(0, mine.size(), mine) == 0)
        return last.substr(mine.size(), last.find('\n') - mine.size());
    std::string name = queue_locked(sim_dir, dir, bytes);
    try {
        write_file_atomic(marker, mine + name + "\n");
    } catch (...) {
        unlink((dir + "/" + name).c_str());  // not queued after all: asked again, it is queued then
        throw;
    }
    return name;
}

SimEvents::SimEvents(std::string sim_dir) : dir_(std::move(sim_dir)) {}

SimEvents::~SimEvents()
{
    for (evt_consumer_handle_t h : handles_)
        delete h;
}

int SimEvents::get_handle(evt_consumer_handle_t *handle, int consumer)
{
    // Only the ACL consumer is served.
    if (consumer != CONSUMER_ACL || !handle)
        return EM_INVAL;
    auto *h = new evt_consumer;
    h->consumer = consumer;
    h->dir = event_queue_dir(dir_, consumer);
    try {
        make_dirs(h->dir);
    } catch (const std::exception &) {
        delete h;
        return EM_EIO;
    }
    {
        std::lock_guard<std::mutex> g(handles_mutex_);
        // SimEvents owns the handle and deletes it in its destructor.
        handles_.push_back(h);
    }
    *handle = h;
    return EM_SUCCESS;
}

static std::vector<std::string> queued_names(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *dp = opendir(dir.c_str());
    if (!dp)
        return names;
    while (struct dirent *de = readdir(dp)) {
        std::string n = de->d_name;
        const size_t suffix = sizeof(QUEUED_SUFFIX) - 1;
        // Only names ending in the suffix and longer than it are events; other entries are
        // ignored.
        if (n.size() > suffix && n.compare(n.size() - suffix, suffix, QUEUED_SUFFIX) == 0)
            names.push_back(n);
    }
    closedir(dp);
    // Sorting the fixed-width names yields queue order.
    std::sort(names.begin(), names.end());
    return names;
}

int SimEvents::get_next(evt_consumer_handle_t h, bool wait, evt_t **evt)
{
    if (!h || !evt)
        return EM_INVAL;
    int ifd = -1;
    if (wait) {
        // Watch before looking, so an event queued in between still wakes us.
        ifd = inotify_init1(IN_CLOEXEC);
        if (ifd < 0 || inotify_add_watch(ifd, h->dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            if (ifd >= 0)
                close(ifd);
            return EM_EIO;
        }
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> g(h->m);
            // Each pass rescans from the oldest; names this handle already delivered are skipped
            // until acknowledged.
            for (const std::string &name : queued_names(h->dir)) {
                if (h->delivered.count(name))
                    continue;
                std::string bytes;
                try {
                    bytes = read_file(h->dir + "/" + name);
                } catch (const std::exception &) {
                    continue;  // acknowledged by another consumer meanwhile
                }
                // When no record can be made, the event stays queued and undelivered.
                evt_t *rec = event_record_of(bytes);
                if (!rec) {
                    if (ifd >= 0)
                        close(ifd);
                    return EM_NO_MEM;
                }
                h->delivered.insert(name);
                h->names[rec] = name;
                *evt = rec;
                if (ifd >= 0)
                    close(ifd);
                return EM_SUCCESS;
            }
        }
        // Without wait, an empty scan returns at once.
        if (!wait)
            return EM_NO_MORE_EVENTS;
        char buf[INOTIFY_BUFFER_SIZE];
        ssize_t n = read(ifd, buf, sizeof(buf));  // blocks until the queue directory changes
        // Whatever changed, the loop rescans; an interrupted read just loops again.
        if (n < 0 && errno != EINTR) {
            close(ifd);
            return EM_EIO;
        }
    }
}

// Accepts only a record this handle returned; deleting its file keeps every handle from getting it
// again. The record itself is not freed here.
int SimEvents::ack(evt_consumer_handle_t h, evt_t *evt)
{
    if (!h || !evt)
        return EM_INVAL;
    std::lock_guard<std::mutex> g(h->m);
    auto it = h->names.find(evt);
    if (it == h->names.end())
        return EM_INVAL;
    unlink((h->dir + "/" + it->second).c_str());
    h->delivered.erase(it->second);
    h->names.erase(it);
    return EM_SUCCESS;
}

void SimEvents::release(evt_t *evt)
{
    // Records are released with free, so they must come from a malloc-compatible allocation.
    free(evt);
}

std::string SimEvents::post(int consumer, const std::string &bytes)
{
    return queue_event(dir_, consumer, bytes);
}

std::string SimEvents::post_once(int consumer, const std::string &bytes, const PostKey &key)
{
    return queue_event_once(dir_, consumer, bytes, key);
}

// A snapshot of the files on disk in queue order, taken without the handle locks, including events
// handed out but not acknowledged; files removed while being read are skipped.
std::vector<QueuedEvent> SimEvents::queued(int consumer)
{
    std::string dir = event_queue_dir(dir_, consumer);
    std::vector<QueuedEvent> out;
    for (const std::string &name : queued_names(dir)) {
        try {
            out.push_back(QueuedEvent{name, read_file(dir + "/" + name)});
        } catch (const std::exception &) {
            // acknowledged meanwhile
        }
    }
    return out;
}

}  // namespace vlk::sim
