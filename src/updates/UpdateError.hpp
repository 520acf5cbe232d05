#pragma once
// The failure of an update step. The kind is what callers branch on; the text is exactly what
// the log and the local API's answer show.

#include "common/Result.hpp"

#include <expected>
#include <string>
#include <utility>

namespace virerud::updates {

enum class UpdateErrorKind {
    NoInternet,       // the connectivity check got no answer
    Unreadable,       // the version file could not be fetched or read
    UpToDate,         // the offered version is the running one
    Download,         // the release could not be downloaded or written
    Checksum,         // the digest could not be computed or did not match
    Signature,        // a configured public key did not accept the release
    WrongMachine,     // the release does not run on this board
    Permission,       // the release could not be made executable
    Swap,             // the file names could not be swapped
    Busy,             // another update or rollback is running
    RestartRequired,  // a swap is done; the next one waits for a restart
    NoRollbackFile,   // nothing to roll back to
    Untrusted,        // the version file or release is not on the update server, and unsigned
};

struct UpdateError {
    UpdateErrorKind kind;
    std::string text;
    const std::string& message() const { return text; }
};

template <class T = void>
using UpdateResult = std::expected<T, UpdateError>;

inline std::unexpected<UpdateError> UpdateFail(UpdateErrorKind kind, std::string text) {
    return std::unexpected(UpdateError{kind, std::move(text)});
}

// For the local API's slots, which carry the text only.
inline Error ToError(const UpdateError& e) { return Error(e.text); }

}  // namespace virerud::updates
