#pragma once
// The replay benchmarks' packet stream: a dump file (".rp") made by the tests' independent
// packet encoder (tests/data/rawpackets/make_packets.py --replay-corpus), in which every
// process is created, loads a library, writes one file again and again, opens a sensitive and
// a plain file, makes a TCP connection and exits (17 packets a process). The file is read once
// into memory and cut into its records; the folder it was made in is removed at destruction.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

// One packet of the stream: its bytes, which the corpus owns.
struct ReplayRecord {
    const std::uint8_t* data;
    std::size_t length;
};

class ReplayCorpus {
public:
    // `encoder` is the path of make_packets.py. A failure leaves no records and says why in
    // `error`. `underLaunchd` makes every process a child of pid 1, created first.
    ReplayCorpus(const std::string& encoder, int processes, bool underLaunchd = false) {
        char pattern[] = "/tmp/norvs_replay_corpus_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            error_ = "no temporary folder";
            return;
        }
        folder_ = pattern;
        const std::string file = (folder_ / "mixed.rp").string();
        // The agent leaves out the events of its own pid: no process of the corpus may have the
        // pid of this test process, in which the agent runs.
        const std::string command = "/usr/bin/python3 '" + encoder + "' --replay-corpus '" + file +
                                    "' " + std::to_string(processes) +
                                    (underLaunchd ? " --under-launchd" : "") + " --avoid-pid " +
                                    std::to_string(::getpid());
        if (std::system(command.c_str()) != 0) {
            error_ = "make_packets.py failed";
            return;
        }
        std::ifstream in(file, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Each record: its length in decimal digits, then that many bytes.
        std::size_t at = 0;
        while (at < bytes_.size()) {
            std::size_t length = 0;
            std::size_t digits = 0;
            while (at < bytes_.size() && bytes_[at] >= '0' && bytes_[at] <= '9') {
                length = length * 10 + static_cast<std::size_t>(bytes_[at++] - '0');
                ++digits;
            }
            if (digits == 0 || at + length > bytes_.size()) {
                error_ = "malformed corpus";
                records_.clear();
                return;
            }
            records_.push_back({reinterpret_cast<const std::uint8_t*>(bytes_.data()) + at, length});
            at += length;
        }
    }
    ~ReplayCorpus() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ReplayCorpus(const ReplayCorpus&) = delete;
    ReplayCorpus& operator=(const ReplayCorpus&) = delete;

    const std::vector<ReplayRecord>& records() const { return records_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::string bytes_;
    std::vector<ReplayRecord> records_;
    std::string error_;
};

}  // namespace test_support
