#pragma once
// ReleasedFrames: the frames that one dispatch tick released, handed on in
// one piece (to MediaSyncBuffer's ReleaseHandoff, or to its callbacks).
//
// While a batch exists, its buffer releases nothing on the enqueuing thread:
// a frame due on arrival would otherwise overtake the frames of a batch that
// is still on its way. Hand the frames on, then let the batch go.
//
// Threads: made on the dispatch thread, then moved to wherever the frames
// are handed on (the owner's loop); one thread at a time. Owns: shares of
// its frames and one count among its buffer's releases under way, given back
// when it goes. Throws: nothing.

#include <atomic>
#include <memory>
#include <vector>

#include "ring_buffer/packet.hpp"

namespace tarvolin::buffer {

class ReleasedFrames {
public:
    ReleasedFrames() = default;
    ~ReleasedFrames() { let_go(); }
    ReleasedFrames(ReleasedFrames&& other) noexcept = default;
    ReleasedFrames& operator=(ReleasedFrames&& other) noexcept {
        if (this != &other) {
            let_go();
            video = std::move(other.video);
            audio = std::move(other.audio);
            releases_ = std::move(other.releases_);
        }
        return *this;
    }
    ReleasedFrames(const ReleasedFrames&) = delete;
    ReleasedFrames& operator=(const ReleasedFrames&) = delete;

    std::vector<PacketPtr> video;  // every video frame due at that moment, in order
    std::vector<PacketPtr> audio;  // then every audio frame due at that moment

    bool empty() const { return video.empty() && audio.empty(); }

private:
    friend class MediaSyncBuffer;

    // Counts the batch among its buffer's releases under way.
    explicit ReleasedFrames(std::shared_ptr<std::atomic<int>> releases) : releases_(std::move(releases)) {
        ++*releases_;
    }
    void let_go() {
        if (releases_) --*releases_;
        releases_.reset();
    }

    std::shared_ptr<std::atomic<int>> releases_;
};

}  // namespace tarvolin::buffer
