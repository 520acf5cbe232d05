#pragma once
// Small helpers the control tests share.

#include "backend/BackendError.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace virerud::control {

// True once the condition holds, checked every 10 ms up to the limit.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// A code in digits is the back end's refusal with that code; any other text a call that got no answer.
inline backend::BackendError Failure(const std::string& code) {
    if (!code.empty() && code.find_first_not_of("0123456789") == std::string::npos)
        return backend::BackendError::Refusal(std::stoll(code));
    return backend::BackendError::NoAnswer(code, false);
}

}  // namespace virerud::control
