#pragma once
// RAII owners of libcurl's handles. Internal to the HTTP wrapper.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace virerud::http::detail {

// curl_global_init exactly once per process, before the first handle; never undone, because
// other threads may still hold handles when the process ends.
void EnsureCurlGlobal();

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// DNS answers and TLS sessions shared by every handle of one client, locked per data kind.
class ShareHandle {
public:
    ShareHandle();
    ~ShareHandle();
    ShareHandle(const ShareHandle&) = delete;
    ShareHandle& operator=(const ShareHandle&) = delete;
    CURLSH* get() const { return share_; }

private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void Unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Idle easy handles. A handle keeps its own open connections, so taking a recently used one
// usually reuses a kept-alive connection.
class HandlePool {
public:
    EasyHandle Take();
    void Give(EasyHandle handle);

private:
    static constexpr std::size_t kMaxIdle = 32;
    std::mutex mutex_;
    std::vector<EasyHandle> idle_;
};

}  // namespace virerud::http::detail
