// Tells whether a file may have changed since the last look, without a stat per look: an inotify
// watch on its directory is read (one non-blocking read) and reports every close after writing,
// rename, creation or removal of the file as soon as the call that made it has returned, in this
// process or any other. Where no watch can be had, every look answers "may have changed" and the caller compares
// the file's identity as before.
#pragma once

#include <string>

namespace vlk::sim {

class ChangeWatch {
public:
    ChangeWatch(std::string dir, std::string name);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch &) = delete;
    ChangeWatch &operator=(const ChangeWatch &) = delete;

    // True on the first look, and afterwards when the file may have changed since the last look
    // that answered true. The caller serialises its looks.
    bool may_have_changed();

private:
    bool drain();  // reads the queued events; true when one concerns the file
    void watch();

    std::string dir_;
    std::string name_;
    int fd_ = -1;
    bool watching_ = false;
    bool first_ = true;
};

}  // namespace vlk::sim
