/*
 * Sets up libcurl for the process, shares DNS and TLS session data between handles, and keeps idle
 * easy handles for reuse. Take hands out an idle handle or makes a new one, and Give resets it and
 * stores it again. Handles are used outside the pool's lock, which guards just the idle list.
 */
#include "platform/http/CurlHandles.hpp"

namespace virerud::http::detail {

void EnsureCurlGlobal() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ShareHandle::ShareHandle() {
    EnsureCurlGlobal();
    share_ = curl_share_init();
    if (share_ == nullptr) return;  // handles then work unshared
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ShareHandle::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ShareHandle::Unlock);
    // libcurl keeps this address for the lock callbacks, so the object must stay where it is.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ShareHandle::~ShareHandle() {
    if (share_ != nullptr) curl_share_cleanup(share_);
}

void ShareHandle::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // The data kind is the index, so a DNS lookup does not wait for a TLS session lookup.
    static_cast<ShareHandle*>(self)->locks_[static_cast<std::size_t>(data)].lock();
}

void ShareHandle::Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ShareHandle*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
}

EasyHandle HandlePool::Take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            // The handle given back last goes out first, as its connections are the likeliest to
            // be still open.
            EasyHandle h = std::move(idle_.back());
            idle_.pop_back();
            return h;
        }
    }
    EnsureCurlGlobal();
    return EasyHandle(curl_easy_init());
}

void HandlePool::Give(EasyHandle handle) {
    if (!handle) return;
    curl_easy_reset(handle.get());  // options go, kept-alive connections stay
    std::lock_guard lock(mutex_);
    // With 32 handles already idle, this one is closed when the parameter goes out of scope.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handle));
}

}  // namespace virerud::http::detail
