// One LIO user-space backstore's command ring (target_core_user over UIO), answered on a thread of
// its own: the kernel puts each SCSI command of the LUN in the ring, the answer function runs it,
// and the status, sense data and length read go back into the ring entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace wuxo_kernel {

struct ScsiAnswer {
    uint8_t status = 0;          // SAM status: 0 GOOD, 2 CHECK CONDITION
    std::vector<uint8_t> sense;  // sense data of a CHECK CONDITION, fixed or descriptor format
    uint32_t read_len = 0;       // bytes of the data buffer the drive filled (data-in commands)
};

class TcmuRing {
public:
    // `data` holds the command's data buffer: what the initiator sent for a data-out command, to be
    // filled for a data-in one (the ring does not say which).
    using Answer = std::function<ScsiAnswer(const uint8_t *cdb, std::vector<uint8_t> &data)>;

    // Opens and maps /dev/uio<n> and starts answering; throws when it cannot.
    TcmuRing(int uio, Answer answer);
    ~TcmuRing();
    TcmuRing(const TcmuRing &) = delete;
    TcmuRing &operator=(const TcmuRing &) = delete;

    // The UIO device whose name is "tcm-user/<hba>/<backstore>/...", or -1.
    static int find_uio(const std::string &backstore);

private:
    void run();
    void answer_pending();
    void answer_entry(uint8_t *entry);

    Answer answer_;
    int fd_ = -1;
    int stop_fd_ = -1;
    uint8_t *map_ = nullptr;
    size_t map_size_ = 0;
    std::thread thread_;
};

}  // namespace wuxo_kernel
