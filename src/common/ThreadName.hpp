#pragma once
// Names the calling thread, so that an operator reading /proc/<pid>/task/*/comm or a debugger
// sees what each thread is for. Linux keeps at most 15 characters; longer names are cut.

#include <pthread.h>

#include <string>
#include <string_view>

namespace virerud {

inline void NameThisThread(std::string_view name) {
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace virerud
