// Small file helpers shared by the simulated system and its control tool.
#pragma once

#include <string>

namespace vlk::sim {

std::string read_file(const std::string &path);  // throws std::runtime_error
std::string read_file_if_exists(const std::string &path);
bool file_exists(const std::string &path);
// Writes through a temporary file and a rename, so readers see the old or the new content whole.
void write_file_atomic(const std::string &path, const std::string &content);
void append_file(const std::string &path, const std::string &content);
void make_dirs(const std::string &path);

// An exclusive lock on a lock file, held for the object's life (shared between processes).
class FileLock {
public:
    explicit FileLock(const std::string &path);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int fd_ = -1;
};

}  // namespace vlk::sim
