// The update the program announces on its pages, and the one call that announces it: the
// desktop shell's update flow tells the service through it, knowing nothing else of the service.
#pragma once

#include <memory>
#include <string>

namespace tv {

// Replaced whole, never edited in place.
struct PendingUpdate {
    std::string version;
    std::string release_notes;
    bool failed_attempt = false;
};

class UpdateNotice {
public:
    virtual ~UpdateNotice() = default;
    // Any thread: the update the pages announce from now on (nullptr: none).
    virtual void announce(std::shared_ptr<const PendingUpdate> update) = 0;
};

}  // namespace tv
